// The shell logger: message cutting, and failed-call reports turned into the page's rejection.
#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/methods.h"
#include "shell/page_script.h"
#include "shell/shell_logger.h"

namespace tovrax::shell {
namespace {

std::string report(const std::string& call, const std::string& rest) {
  return std::string(kFailedCallPrefix) + call + rest;
}

TEST(ShellLogger, LongMessagesAreCutAt1000Bytes) {
  EXPECT_EQ(cutShellMessage(std::string(1000, 'a')), std::string(1000, 'a'));
  EXPECT_EQ(cutShellMessage(std::string(1001, 'a')), std::string(1000, 'a') + "...");
  log::ScopedCapture cap;
  ShellLogger().Warning(std::string(1001, 'b'));
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::warn);
  EXPECT_EQ(recs[0].message, kShellLogName);
  ASSERT_EQ(recs[0].attrs.size(), 1u);
  EXPECT_EQ(recs[0].attrs[0].key, "message");
  EXPECT_EQ(recs[0].attrs[0].value.size(), 1003u);
}

TEST(ShellLogger, LevelsOfTheSevenOperations) {
  log::ScopedCapture cap;
  ShellLogger l;
  l.Print("p");
  l.Trace("t");
  l.Debug("d");
  l.Info("i");
  l.Warning("w");
  l.Error("e");
  l.Fatal("f");
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 7u);
  const log::Level want[] = {log::Level::info, log::Level::debug, log::Level::debug, log::Level::info,
                             log::Level::warn, log::Level::error, log::Level::error};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(recs[i].level, want[i]) << i;
  EXPECT_EQ(recs[6].message, kShellFatalName);
  // At the error level only errors pass.
  cap.sink().clear();
  l.setLevel(log::Level::error);
  l.Warning("w");
  l.Info("i");
  l.Error("e");
  EXPECT_EQ(cap.sink().records().size(), 1u);
}

TEST(ParseFailedCallReport, Cases) {
  const std::string call = R"({"id":3,"args":["a} -> b"],"callbackID":"3-77"})";
  struct Case {
    std::string text;
    std::optional<std::string> callId, error;
  } cases[] = {
      {report(call, " -> boom"), "3-77", "boom"},
      {report(call, "boom"), "3-77", "boom"},  // the separator is optional
      {report(R"({"id":3,"callbackID":""})", " -> boom"), {}, {}},
      {report(R"({"id":3})", " -> boom"), {}, {}},
      {report("not json", " -> boom"), {}, {}},
      {"some other shell error " + call, {}, {}},
      {report(call, " -> " + std::string(kAnsweredByShell) + "x"), {}, {}},
  };
  for (const auto& c : cases) {
    auto got = parseFailedCallReport(c.text);
    ASSERT_EQ(got.has_value(), c.callId.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->callId, *c.callId);
      EXPECT_EQ(got->error, *c.error);
    }
  }
}

TEST(ShellLogger, ErrorWithACallReportRejectsThatCall) {
  std::vector<std::pair<std::string, std::string>> sent;
  ShellLogger l([&](const std::string& id, const std::string& script) { sent.emplace_back(id, script); });
  log::ScopedCapture cap;
  l.Error(report(R"({"id":1,"args":[],"callbackID":"1-5"})", " -> wrong \u2028 arguments"));
  l.Error(report(R"({"id":1,"args":[],"callbackID":""})", " -> only logged"));
  l.Error("a plain error");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "1-5");
  // The script is the reply function applied to the reply's JSON text as a JSON string.
  const std::string& script = sent[0].second;
  EXPECT_EQ(script.rfind(kReplyFunction, 0), 0u);
  EXPECT_EQ(script.substr(script.size() - 2), ");");
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  auto parsed = parseScript(script);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Json::parse(parsed->payload), (Json{{"callbackid", "1-5"}, {"error", "wrong \u2028 arguments"}}));
  EXPECT_EQ(cap.sink().records().size(), 3u);
}

TEST(PageScript, LineSeparatorsAreEscaped) {
  Json v = {{"text", "a\u2028b\u2029c"}};
  std::string s = jsonForScript(v);
  EXPECT_EQ(s, R"({"text":"a\u2028b\u2029c"})");
  EXPECT_EQ(Json::parse(s), v);
  std::string ev = eventScript("dirveInstall", Json::array({{{"key", "dirveInstall"}, {"text", "x\u2029"}}}));
  EXPECT_EQ(ev.find("\xE2\x80\xA9"), std::string::npos);
  auto parsed = parseScript(ev);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->function, kEventFunction);
  EXPECT_EQ(Json::parse(parsed->payload)["data"][0]["text"], "x\u2029");
}

}  // namespace
}  // namespace tovrax::shell
