// Page messages into the bridge: any text is answered or dropped, never crashes, and a call that
// carries a call id always gets its answer (a result or an error), however its arguments are nested
// or typed.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "shell/bridge.h"

using namespace tovrax;
using namespace tovrax::shell;

namespace {

class CountingPage : public Page {
 public:
  void runScript(const std::string&) override { ++scripts; }
  std::atomic<int> scripts{0};
};

// Failed calls are logged on their way to the page: kept quiet here.
struct QuietSink : log::Sink {
  void write(const log::Record&) override {}
};

struct Rig {
  Rig() {
    log::setSink(std::make_shared<QuietSink>());
    std::vector<ServiceTable> t;
    t.push_back({"Svc", "svc",
                 {{"Add", bindFunction<int, int>([](int a, int b) { return a + b; }, "Svc.Add")},
                  {"Note", bindFunction<std::string, int64_t>([](const std::string& s, int64_t n) { return s + std::to_string(n); }, "Svc.Note")},
                  {"Count", bindFunction<std::vector<std::string>, bool>([](const std::vector<std::string>& v, bool) { return v.size(); }, "Svc.Count")},
                  {"Raw", bindFunction<Json>([](const Json& j) { return j; }, "Svc.Raw")}},
                 0});
    reg = MethodRegistry(std::move(t));
    logger.setReplySender([this](const std::string& id, const std::string& s) { bridge->sendToCaller(id, s); });
    bridge = std::make_unique<Bridge>(reg, logger);
  }
  MethodRegistry reg;
  ShellLogger logger;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  auto page = std::make_shared<CountingPage>();
  std::string message(reinterpret_cast<const char*>(data), size);
  rig.bridge->onMessage(page, message);
  rig.bridge->waitIdle();
  // A call or runtime operation with a readable call id is answered.
  bool cut = false;
  auto body = message.empty() ? Result<Json>(Json()) : json::parseCut(std::string_view(message).substr(1), json::kMaxDepth, cut);
  if ((message[0] == 'c' || message[0] == 'r') && body && body->is_object()) {
    auto id = body->find("callbackID");
    if (id != body->end() && id->is_string() && !id->get<std::string>().empty() && page->scripts == 0) std::abort();
  }
  return 0;
}
