#include "shell/bridge.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include "base/json.h"
#include "base/log.h"
#include "base/spawn.h"
#include "shell/page_script.h"

namespace tovrax::shell {

namespace {
// TOVRAX_TRACE_CALLS=1 writes one line per bound call to stderr (names and outcome only, never
// arguments or results, which can hold the user's data).
bool traceCalls() {
  static const bool on = std::getenv("TOVRAX_TRACE_CALLS") != nullptr;
  return on;
}

// Walks a call's JSON without building it and stops at the first value over a bound: the count
// of all values, and the count of the arguments against the method's own (the page writes "id"
// before "args").
class CallShape : public nlohmann::json_sax<Json> {
 public:
  explicit CallShape(std::function<const BoundMethod*(int64_t)> find) : find_(std::move(find)) {}
  std::string refusal;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && key_ == "id") method_ = find_(v);
    return value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && key_ == "id" && v <= uint64_t(INT64_MAX)) method_ = find_(int64_t(v));
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (!value()) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value()) return false;
    ++depth_;
    if (depth_ == 2 && key_ == "args") inArgs_ = true;
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) inArgs_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    if (++values_ > kMaxPageValues) {
      refusal = "the call holds more than " + std::to_string(kMaxPageValues) + " values";
      return false;
    }
    if (inArgs_ && depth_ == 2) {
      bool known = method_ && method_->arity >= 0;
      size_t bound = known ? size_t(method_->arity) : kMaxCallArguments;
      if (++args_ > bound) {
        refusal = (method_ ? method_->name : std::string("the method")) + " takes " + std::to_string(bound) +
                  " arguments, but more were given";
        return false;
      }
    }
    return true;
  }
  std::function<const BoundMethod*(int64_t)> find_;
  const BoundMethod* method_ = nullptr;
  size_t depth_ = 0, values_ = 0, args_ = 0;
  bool inArgs_ = false;
  std::string key_;
};

// The call id of a message refused unparsed, so that the page's call is answered. The page's
// runtime writes it as the last member; anything that does not look like its ids is not used.
std::string trailingCallId(std::string_view message) {
  static constexpr std::string_view kKey = "\"callbackID\":\"";
  std::string_view tail = message.substr(message.size() > 256 ? message.size() - 256 : 0);
  size_t at = tail.rfind(kKey);
  if (at == std::string_view::npos) return "";
  std::string_view rest = tail.substr(at + kKey.size());
  size_t end = rest.find('"');
  if (end == std::string_view::npos || end == 0 || end > 128) return "";
  rest = rest.substr(0, end);
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return "";
  return std::string(rest);
}
}  // namespace

Bridge::Bridge(const MethodRegistry& methods, ShellLogger& logger, RuntimeHost* runtime)
    : methods_(methods), logger_(logger), runtime_(runtime) {}


void Bridge::attach(const std::shared_ptr<Page>& page) {
  std::lock_guard lock(mu_);
  pages_.push_back(page);
}

void Bridge::detach(const Page* page) {
  std::lock_guard lock(mu_);
  std::erase_if(pages_, [&](const std::weak_ptr<Page>& w) {
    auto p = w.lock();
    return !p || p.get() == page;
  });
}

namespace {
thread_local std::shared_ptr<Page> eventTarget;
}

Bridge::ScopedTarget::ScopedTarget(std::shared_ptr<Page> page) : previous_(std::move(eventTarget)) {
  eventTarget = std::move(page);
}
Bridge::ScopedTarget::~ScopedTarget() { eventTarget = std::move(previous_); }

void Bridge::emit(const std::string& name, const Json& values) {
  std::string script = eventScript(name, values.is_array() ? values : Json::array({values}));
  if (eventTarget) {
    eventTarget->runScript(script);
    return;
  }
  std::vector<std::shared_ptr<Page>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& w : pages_)
      if (auto p = w.lock()) targets.push_back(p);
  }
  for (auto& p : targets) p->runScript(script);
}

void Bridge::sendToCaller(const std::string& callId, const std::string& script) {
  std::shared_ptr<Page> caller;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(callId); it != pending_.end()) {
      known = true;
      caller = it->second.lock();
      pending_.erase(it);
    }
  }
  // A reply for a call no page is waiting on (its caller gone, or a report that merely looks like
  // a failed call) goes nowhere: never to every page, where another page could read it.
  if (caller) caller->runScript(script);
  (void)known;
}

bool Bridge::claimCall(const std::shared_ptr<Page>& from, const std::string& callId) {
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = pending_.try_emplace(callId, from);
    if (fresh) return true;
    auto holder = it->second.lock();
    if (!holder) {
      it->second = from;
      return true;
    }
  }
  // Another call with this id is running: its answer stays its own, this one is refused alone.
  logger_.Warning("page call refused: its call id is in use");
  from->runScript(replyScript(errorReply(callId, "the call id " + callId + " is in use by a running call")));
  return false;
}

void Bridge::onMessage(const std::shared_ptr<Page>& from, std::string_view message) {
  // Called from the main loop's callbacks: nothing may escape into them.
  try {
    handleMessage(from, message);
  } catch (const std::exception& e) {
    log::error("page message failed", {{"error", e.what()}});
  }
}

void Bridge::refuse(const std::shared_ptr<Page>& from, std::string_view tail, const std::string& why) {
  std::string callId = trailingCallId(tail);
  if (callId.empty()) {
    logger_.Error("page message refused: " + why);
    return;
  }
  if (claimCall(from, callId)) reportFailure(Json{{"callbackID", callId}}, why);
}

void Bridge::refuseOversized(const std::shared_ptr<Page>& from, size_t size, std::string_view tail) {
  try {
    refuse(from, tail, "the message of " + std::to_string(size) + " characters is larger than the largest the page sends (" +
                           std::to_string(kMaxPageMessage) + " bytes)");
  } catch (const std::exception& e) {
    log::error("page message failed", {{"error", e.what()}});
  }
}

std::string Bridge::refusalBeforeParse(std::string_view message) const {
  if (message.size() > kMaxPageMessage)
    return "the message of " + std::to_string(message.size()) + " bytes is larger than the largest the page sends (" +
           std::to_string(kMaxPageMessage) + " bytes)";
  CallShape shape([this](int64_t id) { return methods_.find(id); });
  // A parse error is left to the parser proper, which reports it as before.
  (void)Json::sax_parse(message.substr(1), &shape, nlohmann::json::input_format_t::json, false);
  return shape.refusal;
}

void Bridge::handleMessage(const std::shared_ptr<Page>& from, std::string_view message) {
  if (message.empty()) return;
  char kind = message[0];
  // A message larger than any the page sends, or with more values or arguments than a call can
  // have, is refused before anything is built from it: parsing it cost seconds and hundreds of
  // megabytes.
  if (std::string why = refusalBeforeParse(message); !why.empty()) return refuse(from, message, why);
  // Arguments nested deeper than any call needs are never built: copying, walking or freeing such
  // a tree by recursion would overflow the stack. The call itself is still answered.
  bool tooDeep = false;
  Json body = json::parseCut(message.substr(1), json::kMaxDepth, tooDeep).value_or(Json());
  // Messages are never logged as sent: they can hold passwords or the user's data.
  if (kind != 'c' && kind != 'r') {
    logger_.Warning("unknown page message of " + std::to_string(message.size()) + " bytes");
    return;
  }
  if (!body.is_object()) {
    // Without a readable call there is no call id to answer.
    logger_.Error("page call of " + std::to_string(message.size()) + " bytes is not a JSON object");
    return;
  }
  auto cb = body.find("callbackID");
  if (cb == body.end() || !cb->is_string() || cb->get<std::string>().empty()) {
    reportFailure(body, "call message has no callbackID");
    return;
  }
  if (!claimCall(from, cb->get<std::string>())) return;
  if (tooDeep) {
    reportFailure(body, "the call is nested deeper than " + std::to_string(json::kMaxDepth) + " levels");
    return;
  }
  if (kind == 'c')
    startCall(from, std::move(body));
  else
    startRuntimeOp(from, std::move(body));
}

void Bridge::reportFailure(const Json& call, const std::string& error) {
  // The report is logged: it names the arguments' types, never their values, which can be
  // passwords or the user's data.
  Json shown = Json::object();
  for (const char* key : {"id", "op"})
    if (call.contains(key)) shown[key] = call[key];
  Json types = Json::array();
  if (call.contains("args") && call["args"].is_array())
    for (const auto& a : call["args"]) types.push_back(a.type_name());
  shown["args"] = std::move(types);
  if (call.contains("callbackID")) shown["callbackID"] = call["callbackID"];
  logger_.Error(std::string(kFailedCallPrefix) + shown.dump(-1, ' ', false, Json::error_handler_t::replace) + " -> " +
                error);
}

void Bridge::finished() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void Bridge::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool Bridge::waitIdleFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, d, [&] { return running_ == 0; });
}

void Bridge::startCall(const std::shared_ptr<Page>& from, Json call) {
  const std::string callId = call["callbackID"].get<std::string>();
  const Json& idValue = call["id"];
  const BoundMethod* method = nullptr;
  if (idValue.is_number_integer() || idValue.is_number_unsigned()) method = methods_.find(idValue.get<int64_t>());
  if (!method) {
    reportFailure(call, "unknown method id " + idValue.dump());
    return;
  }
  if (!call.contains("args") || call["args"].is_null()) call["args"] = Json::array();
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  spawn("call " + method->name, [this, method, call = std::move(call), callId] {
    std::string failure;
    try {
      auto result = method->handler(call.at("args"));
      if (result) {
        sendToCaller(callId, replyScript(successReply(callId, std::move(*result))));
      } else {
        failure = result.error().text();
      }
    } catch (const std::exception& e) {
      failure = method->name + " panicked: " + e.what();
      log::error("bound method panicked", {{"name", method->name}, {"panic", e.what()}, {"stack", currentStack()}});
    } catch (...) {
      failure = method->name + " panicked";
      log::error("bound method panicked", {{"name", method->name}, {"panic", "unknown exception"}, {"stack", currentStack()}});
    }
    if (traceCalls())
      std::fprintf(stderr, "tovrax: call %s %s\n", method->name.c_str(), failure.empty() ? "answered" : "failed");
    if (!failure.empty()) reportFailure(call, failure);
    finished();
  });
}

void Bridge::startRuntimeOp(const std::shared_ptr<Page>& from, Json call) {
  const std::string callId = call["callbackID"].get<std::string>();
  RuntimeHost* host = runtime_;
  if (!call["op"].is_string() || !host) {
    reportFailure(call, "unknown runtime operation " + call["op"].dump());
    return;
  }
  std::string op = call["op"].get<std::string>();
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  spawn("runtime " + op, [this, host, call = std::move(call), callId] {
    std::string failure;
    try {
      Json args = call.contains("args") && call["args"].is_array() ? call["args"] : Json::array();
      auto result = host->runtimeOp(call["op"].get<std::string>(), args);
      if (result)
        sendToCaller(callId, replyScript(successReply(callId, std::move(*result))));
      else
        failure = result.error().text();
    } catch (const std::exception& e) {
      failure = std::string("runtime operation panicked: ") + e.what();
    }
    if (!failure.empty()) reportFailure(call, failure);
    finished();
  });
}

}  // namespace tovrax::shell
