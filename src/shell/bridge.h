// The bridge between the page and the bound services. The page's runtime sends
//   "c" + {"id": method id, "args": [...], "callbackID": call id}     a bound call
//   "r" + {"op": name, "args": [...], "callbackID": call id}          a runtime operation
// and receives replies {"callbackid", "result"} / {"callbackid", "error"} and events
// {"name", "data": [values]} as scripts (page_script.h). Calls run on their own worker threads,
// several at a time, for as long as they take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/methods.h"
#include "shell/shell_logger.h"

namespace tovrax::shell {

// The largest message the page sends. Its largest are the items of an export (the rows the page
// shows, re-sent as JSON text; a table of 100,000 rows stays below 40 MB) and a drawn home-screen
// page (a PNG in Base64, below 2 MB); a larger message is refused before it is parsed.
inline constexpr size_t kMaxPageMessage = size_t{64} << 20;
// The most JSON values (at any depth) one message may hold: the page's largest lists (paths
// chosen in Files, recordings of an export) stay far below it. Counted before anything is built.
inline constexpr size_t kMaxPageValues = 250'000;
// The argument bound of a method whose parameter count is not known (no bound method takes more).
inline constexpr size_t kMaxCallArguments = 16;

// One page connected to the backend: the window's web view or a browser tab.
class Page {
 public:
  virtual ~Page() = default;
  // Runs the script in the page; may be called from any thread.
  virtual void runScript(const std::string& script) = 0;
};

// The shell's own page functions behind the page's `runtime` object (window buttons, clipboard,
// opening a link, file drop).
class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  virtual Result<Json> runtimeOp(const std::string& op, const Json& args) = 0;
};

class Bridge {
 public:
  Bridge(const MethodRegistry& methods, ShellLogger& logger, RuntimeHost* runtime = nullptr);
  // Calls still running keep using the bridge: destroy it only when idle.
  ~Bridge() = default;

  void setRuntime(RuntimeHost* runtime) { runtime_ = runtime; }

  // Pages receive events while attached.
  void attach(const std::shared_ptr<Page>& page);
  void detach(const Page* page);

  // A message from a page (the text the page's runtime posted).
  void onMessage(const std::shared_ptr<Page>& from, std::string_view message);

  // A message the window measured as longer than `size` allows, refused without being copied: the
  // call whose id ends `tail` (the message's last characters) is answered with the refusal.
  void refuseOversized(const std::shared_ptr<Page>& from, size_t size, std::string_view tail);

  // Sends an event with its values (a JSON array) to every attached page, or, while the calling
  // thread holds a ScopedTarget, to that page alone.
  void emit(const std::string& name, const Json& values);

  // Directs the events this thread sends to one page: the page-ready hook of one page tells that
  // page, not every other one too.
  class ScopedTarget {
   public:
    explicit ScopedTarget(std::shared_ptr<Page> page);
    ~ScopedTarget();
    ScopedTarget(const ScopedTarget&) = delete;
    ScopedTarget& operator=(const ScopedTarget&) = delete;

   private:
    std::shared_ptr<Page> previous_;
  };

  // Runs a reply script in the page that made the call; nowhere when no page waits on that call.
  void sendToCaller(const std::string& callId, const std::string& script);

  // Blocks until no call is running (tests).
  void waitIdle();
  // The same for at most `d`; false when calls are still running then (a call can wait on a
  // dialog that will never answer once the window is gone).
  bool waitIdleFor(std::chrono::milliseconds d);
  int running() const { return running_; }

 private:
  void handleMessage(const std::shared_ptr<Page>& from, std::string_view message);
  void startCall(const std::shared_ptr<Page>& from, Json call);
  void startRuntimeOp(const std::shared_ptr<Page>& from, Json call);
  void reportFailure(const Json& call, const std::string& error);
  // Answers the call whose id ends the message (`tail`) with the refusal, or logs it without one.
  void refuse(const std::shared_ptr<Page>& from, std::string_view tail, const std::string& why);
  // Records the page as the call's caller; false (the call answered as refused) when another
  // page's or an earlier call with this id is still running.
  bool claimCall(const std::shared_ptr<Page>& from, const std::string& callId);
  // Why a message is refused before it is parsed, or "" when it may be parsed.
  std::string refusalBeforeParse(std::string_view message) const;
  void finished();

  const MethodRegistry& methods_;
  ShellLogger& logger_;
  std::atomic<RuntimeHost*> runtime_;

  std::mutex mu_;
  std::vector<std::weak_ptr<Page>> pages_;
  std::map<std::string, std::weak_ptr<Page>> pending_;  // call id -> caller
  std::condition_variable idle_;
  std::atomic<int> running_{0};
};

}  // namespace tovrax::shell
