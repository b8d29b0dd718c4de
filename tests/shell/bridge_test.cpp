// The bridge: call and reply formats, concurrent calls, and every way a call can fail.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "shell/bridge.h"
#include "shell/page_script.h"

namespace tovrax::shell {
namespace {

// A page that records the replies and events it is sent.
class FakePage : public Page {
 public:
  // Replies can come from the threads the bound methods run on, so the list is changed under the
  // lock and the waiting test is woken for each script.
  void runScript(const std::string& script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    cv_.notify_all();
  }
  // The payloads of the scripts received, once `n` have arrived.
  std::vector<Json> waitFor(size_t n) {
    // Returns whatever has arrived, which may be more than `n`, or fewer once ten seconds have
    // passed. That is why callers assert on the size before they index.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return scripts_.size() >= n; });
    std::vector<Json> out;
    for (auto& s : scripts_) {
      // A script that cannot be read still takes its place in the list, as a string, so the counts
      // hold and the comparison fails with the script in its message.
      auto call = parseScript(s);
      out.push_back(call ? Json::parse(call->payload) : Json("unreadable script: " + s));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
};

struct Fixture : ::testing::Test {
  Fixture() {
    std::vector<ServiceTable> t;
    // Only Note states its argument count, the trailing 2. The test of oversized messages depends
    // on the difference: Note is refused past 2 arguments, while Add, which states none, is
    // refused past 16.
    t.push_back({"Svc", "svc",
                 {{"Add", bindFunction<int, int>([](int a, int b) { return a + b; }, "Svc.Add")},
                  {"Note", bindFunction<std::string, int64_t>([](const std::string&, int64_t id) { return id; }, "Svc.Note"), 2},
                  {"Boom", bindFunction<>([]() -> int { throw std::runtime_error("kaput"); }, "Svc.Boom")},
                  {"Wait", bindFunction<>([this] {
                     // A promise gives out its future once, so a test may call Wait only once. It
                     // must also call Free, or the wait never ends.
                     auto f = release.get_future();
                     f.wait();
                     return std::string("waited");
                   }, "Svc.Wait")},
                  {"Free", bindFunction<>([this] {
                     // A second set_value would throw, so Free too is called once for each
                     // fixture. The value stays in the promise, so it does not matter whether Wait
                     // or Free starts first.
                     release.set_value();
                     return std::string("freed");
                   }, "Svc.Free")}},
                 0});
    reg = MethodRegistry(std::move(t));
    // The lambda looks up `bridge` when it is invoked, which lets it be installed before the
    // bridge exists. No failed call may be reported until the next line has run.
    logger.setReplySender([this](const std::string& id, const std::string& s) { bridge->sendToCaller(id, s); });
    bridge = std::make_unique<Bridge>(reg, logger);
    page = std::make_shared<FakePage>();
    bridge->attach(page);
  }
  // Running calls use `release` and answer through `bridge` and `page`, so they must have ended
  // before the members are destroyed.
  ~Fixture() override { bridge->waitIdle(); }

  // The leading "c" marks a call of a bound method; runtime operations start with "r". The message
  // is handed over as coming from `page`, which makes that page the caller to be answered.
  void call(int id, Json args, const std::string& callId) {
    bridge->onMessage(page, "c" + Json{{"id", id}, {"args", args}, {"callbackID", callId}}.dump());
  }

  // Members are destroyed from the bottom up: the page and the bridge go before the logger and the
  // registry the bridge was built from, and `release`, which the bound functions use, goes last.
  std::promise<void> release;
  MethodRegistry reg;
  ShellLogger logger;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<FakePage> page;
};

TEST_F(Fixture, CallIsAnsweredWithItsResult) {
  call(*reg.idOf("Svc", "Add"), {2, 3}, "0-1");
  auto got = page->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // The whole object is compared, so an extra key such as "error" beside the result would fail
  // too.
  EXPECT_EQ(got[0], (Json{{"callbackid", "0-1"}, {"result", 5}}));
}

TEST_F(Fixture, FailedCallsRejectExactlyTheirOwnCall) {
  // The numbers lie just outside the ranges: 18446744073709551615 is 2^64-1, 4294967296 is 2^32,
  // and -2147483649 is one below the smallest int32. `errorPart` needs to be only a part of the
  // reply's text.
  struct Case {
    const char* what;
    int id;
    Json args;
    const char* errorPart;
  } cases[] = {
      {"too few arguments", *reg.idOf("Svc", "Add"), {1}, "takes 2 arguments, but 1 were given"},
      {"too many arguments", *reg.idOf("Svc", "Add"), {1, 2, 3}, "takes 2 arguments, but 3 were given"},
      {"wrong argument type", *reg.idOf("Svc", "Add"), {"one", 2}, "cannot unmarshal string"},
      {"integer beyond int64", *reg.idOf("Svc", "Note"), {"p", 18446744073709551615ULL},
       "cannot unmarshal number 18446744073709551615 into value of type int64 (argument 2 of Svc.Note)"},
      {"integer beyond int32", *reg.idOf("Svc", "Add"), {1, 4294967296LL}, "cannot unmarshal number 4294967296 into"},
      {"negative beyond int32", *reg.idOf("Svc", "Add"), {-2147483649LL, 1}, "cannot unmarshal number -2147483649 into"},
      {"fraction for an integer", *reg.idOf("Svc", "Add"), {1.5, 1}, "cannot unmarshal number 1.5 into"},
      {"unknown id", 99, Json::array(), "unknown method id 99"},
      {"throwing method", *reg.idOf("Svc", "Boom"), Json::array(), "Svc.Boom panicked: kaput"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    // Several cases share Add's id, so the running number makes each call id distinct: the unknown
    // method, eighth in the table, is called as "99-7".
    std::string callId = std::to_string(c.id) + "-" + std::to_string(n);
    call(c.id, c.args, callId);
    // The page keeps every reply, so case number n waits for n of them. As the next call is made
    // only after that, the last reply belongs to this case.
    auto got = page->waitFor(++n);
    ASSERT_EQ(got.size(), n) << c.what;
    const Json& reply = got.back();
    EXPECT_EQ(reply["callbackid"], callId) << c.what;
    EXPECT_FALSE(reply.contains("result")) << c.what;
    // A reply without "error" yields an empty string here, so a call that wrongly succeeded fails
    // the check instead of throwing.
    EXPECT_NE(reply.value("error", "").find(c.errorPart), std::string::npos) << c.what << ": " << reply.dump();
  }
}

TEST_F(Fixture, IntegersAtTheEdgesOfTheirRangeArrive) {
  // Note hands its second argument back, so the value crosses the bridge in both directions. A
  // detour through a double would turn INT64_MAX into 9223372036854775808.
  call(*reg.idOf("Svc", "Note"), {"p", INT64_MAX}, "5-1");
  call(*reg.idOf("Svc", "Add"), {INT32_MIN, 0}, "5-2");
  auto got = page->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The two calls may run at once and answer in either order, hence a set of texts and not a
  // comparison by position.
  std::set<std::string> replies{got[0].dump(), got[1].dump()};
  EXPECT_TRUE(replies.contains(Json{{"callbackid", "5-1"}, {"result", INT64_MAX}}.dump()));
  EXPECT_TRUE(replies.contains(Json{{"callbackid", "5-2"}, {"result", INT32_MIN}}.dump()));
}

TEST_F(Fixture, DeeplyNestedArgumentsAreAnsweredAndTheBridgeGoesOn) {
  // 100,000 nested lists (200 KB): copying or freeing them by recursion overflows the stack.
  const size_t levels = 100000;
  std::string deep = std::string(levels, '[') + std::string(levels, ']');
  // The message is put together as text, so the test itself holds no Json value of this depth. The
  // nested list and the 1 make two arguments, as Add takes, which leaves the depth as the only
  // ground for refusal.
  bridge->onMessage(page, "c{\"id\":" + std::to_string(*reg.idOf("Svc", "Add")) + ",\"args\":[" + deep +
                              ",1],\"callbackID\":\"6-1\"}");
  auto got = page->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // The call id stands after the nested list in the message, and the refusal must still carry it,
  // or the page could not tell which call failed.
  EXPECT_EQ(got[0]["callbackid"], "6-1");
  EXPECT_NE(got[0].value("error", "").find("nested deeper than 512 levels"), std::string::npos) << got[0].dump();
  call(*reg.idOf("Svc", "Add"), {2, 3}, "6-2");
  got = page->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Json{{"callbackid", "6-2"}, {"result", 5}}));
}

// A message of a few megabytes with millions of values cost seconds and hundreds of megabytes to
// parse and free; it is refused from a walk that builds nothing, and the next call is answered.
TEST_F(Fixture, OversizedMessagesAreRefusedBeforeTheyAreParsed) {
  // Builds a call with `n` arguments: "p" and then n-1 ones. Each further argument takes two
  // bytes, so two million of them come to about 4 MB.
  auto manyArgs = [](int id, size_t n, const std::string& callId) {
    std::string m = "c{\"id\":" + std::to_string(id) + ",\"args\":[\"p\"";
    m.reserve(n * 2 + 64);
    for (size_t i = 1; i < n; i++) m += ",1";
    return m + "],\"callbackID\":\"" + callId + "\"}";
  };
  // The string alone is as long as the limit, so the message as a whole exceeds it. It holds just
  // Note's two arguments, so no rule about counts can be what refuses it.
  std::string bigString = "c{\"id\":" + std::to_string(*reg.idOf("Svc", "Note")) + ",\"args\":[\"" +
                          std::string(kMaxPageMessage, 'x') + "\",1],\"callbackID\":\"9-4\"}";
  // The ones sit inside the first argument. At the top level there are two arguments, as Add
  // takes, and only the count over all depths goes past kMaxPageValues.
  std::string manyValues = "c{\"id\":" + std::to_string(*reg.idOf("Svc", "Add")) + ",\"args\":[[1";
  for (size_t i = 0; i < kMaxPageValues; i++) manyValues += ",1";
  manyValues += "],2],\"callbackID\":\"9-3\"}";
  struct Case {
    const char* what;
    std::string message;
    const char* errorPart;
  } cases[] = {
      // 2,000,000 arguments in 4 MB, to a method of two parameters and to one whose count is not known.
      {"method's own count", manyArgs(*reg.idOf("Svc", "Note"), 2'000'000, "9-1"), "Svc.Note takes 2 arguments, but more were given"},
      {"count not known", manyArgs(*reg.idOf("Svc", "Add"), 2'000'000, "9-2"), "Svc.Add takes 16 arguments, but more were given"},
      {"values at any depth", manyValues, "more than 250000 values"},
      {"larger than the page sends", bigString, "larger than the largest the page sends"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    bridge->onMessage(page, c.message);
    auto got = page->waitFor(++n);
    ASSERT_EQ(got.size(), n) << c.what;
    EXPECT_NE(got.back().value("error", "").find(c.errorPart), std::string::npos) << c.what << ": " << got.back().dump();
  }
  call(*reg.idOf("Svc", "Add"), {2, 3}, "9-5");
  auto got = page->waitFor(++n);
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(got.back(), (Json{{"callbackid", "9-5"}, {"result", 5}}));
}

TEST_F(Fixture, FailedCallReportsNameArgumentTypesNotValues) {
  // The capture has to exist before the call, since the report is logged while the call fails.
  log::ScopedCapture cap;
  call(*reg.idOf("Svc", "Add"), {"hunter2-secret"}, "4-1");
  page->waitFor(1);
  EXPECT_FALSE(cap.sink().contains("hunter2-secret"));
  EXPECT_TRUE(cap.sink().contains(R"("args":["string"])"));
}

TEST_F(Fixture, CallsRunAtTheSameTime) {
  // Wait blocks until Free has run: with calls run one after another this would never finish.
  call(*reg.idOf("Svc", "Wait"), Json::array(), "1-1");
  call(*reg.idOf("Svc", "Free"), Json::array(), "1-2");
  auto got = page->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // Free releases Wait before it has returned its own result, so either reply can come first.
  std::set<std::string> replies{got[0].dump(), got[1].dump()};
  EXPECT_TRUE(replies.contains(Json{{"callbackid", "1-2"}, {"result", "freed"}}.dump()));
  EXPECT_TRUE(replies.contains(Json{{"callbackid", "1-1"}, {"result", "waited"}}.dump()));
}

TEST_F(Fixture, ReplyGoesOnlyToTheCallingPage) {
  auto other = std::make_shared<FakePage>();
  bridge->attach(other);
  call(*reg.idOf("Svc", "Add"), {1}, "2-1");  // fails: the rejection too goes to the caller only
  call(*reg.idOf("Svc", "Add"), {1, 1}, "2-2");
  page->waitFor(2);
  // Once the bridge is idle, a reply sent to the wrong page would already be there. The event then
  // acts as a marker: it must be the first and only script the other page holds.
  bridge->waitIdle();
  bridge->emit("backupRate", Json::array({42}));
  auto seen = other->waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Json{{"name", "backupRate"}, {"data", {42}}}));
}

TEST_F(Fixture, AReplyForACallNoPageWaitsOnGoesNowhere) {
  auto other = std::make_shared<FakePage>();
  bridge->attach(other);
  // A failed-call report with a call id no page made (a shell message that merely looks like one).
  logger.Error(std::string(kFailedCallPrefix) + R"({"callbackID":"7-7"} -> boom)");
  bridge->sendToCaller("7-8", replyScript(successReply("7-8", 1)));
  // The other page reuses the id of this page's running call: refused alone, the answer stays ours.
  call(*reg.idOf("Svc", "Wait"), Json::array(), "8-1");
  // This must come while Wait is still blocked, because only a running call keeps its id in use.
  // Sent after Free, the same id might be taken as a new call.
  bridge->onMessage(other, "c" + Json{{"id", *reg.idOf("Svc", "Add")}, {"args", {1, 1}}, {"callbackID", "8-1"}}.dump());
  auto refused = other->waitFor(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].value("error", "").find("in use"), std::string::npos) << refused[0].dump();
  call(*reg.idOf("Svc", "Free"), Json::array(), "8-2");
  auto got = page->waitFor(2);
  bridge->waitIdle();
  std::set<std::string> ids;
  // Reads all scripts again after the bridge has gone idle, so a reply for "7-7" or "7-8" would
  // show up as an extra id.
  for (auto& r : page->waitFor(2)) ids.insert(r.value("callbackid", ""));
  EXPECT_EQ(ids, (std::set<std::string>{"8-1", "8-2"}));
  EXPECT_EQ(other->waitFor(1).size(), 1u) << "the other page got a reply not meant for it";
}

// The shell's own page functions answer in the same reply format.
struct EchoRuntime : RuntimeHost {
  Result<Json> runtimeOp(const std::string& op, const Json& args) override {
    if (op == "Echo") return args;
    return fail("unknown runtime operation " + op);
  }
};

TEST_F(Fixture, RuntimeOperations) {
  EchoRuntime runtime;
  bridge->setRuntime(&runtime);
  bridge->onMessage(page, "r" + Json{{"op", "Echo"}, {"args", {1, "two"}}, {"callbackID", "Echo-1"}}.dump());
  bridge->onMessage(page, "r" + Json{{"op", "Nope"}, {"args", Json::array()}, {"callbackID", "Nope-2"}}.dump());
  auto got = page->waitFor(2);
  // The bridge was given a pointer to a local object. It is cleared before the first ASSERT, which
  // could leave the test early and end the object's life while the bridge still pointed to it.
  bridge->setRuntime(nullptr);
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, Json> byId;
  for (auto& r : got) byId[r["callbackid"]] = r;
  EXPECT_EQ(byId["Echo-1"], (Json{{"callbackid", "Echo-1"}, {"result", {1, "two"}}}));
  EXPECT_NE(byId["Nope-2"].value("error", "").find("unknown runtime operation Nope"), std::string::npos);
}

// The three messages are broken JSON, a call without a call id, and an unknown leading letter.
TEST_F(Fixture, UnreadableMessagesAreOnlyLogged) {
  bridge->onMessage(page, "c{not json");
  bridge->onMessage(page, "c" + Json{{"id", 0}, {"args", Json::array()}}.dump());
  bridge->onMessage(page, "x{}");
  // Lets a reply to one of the three arrive before the good call is made, so that it would be
  // counted below.
  bridge->waitIdle();
  call(*reg.idOf("Svc", "Add"), {1, 1}, "3-1");
  auto got = page->waitFor(1);
  ASSERT_EQ(got.size(), 1u);  // only the good call was answered
  EXPECT_EQ(got[0]["callbackid"], "3-1");
}

}  // namespace
}  // namespace tovrax::shell
