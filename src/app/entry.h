// The process entry: log, settings, UI language, then the window, then the clean-up after it;
// the three window hooks; and the launcher of named background tasks.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/logging.h"
#include "base/error.h"
#include "base/log.h"

namespace tovrax::app {

// The window as the rest of the program sees it: page events and the shell's own log level.
// The window module implements it (with dialogs, clipboard and the rest).
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  // Sends a named event with one value to the page.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& value) = 0;
  // Below this level the window shell's own messages are not passed to the log.
  virtual void setShellLogLevel(log::Level level) = 0;
};

// The window context kept by the start-up hook; null before it has run. Set once.
WindowContext* appContext();
void setAppContext(WindowContext* ctx);

struct WindowHooks {
  std::function<void(WindowContext&)> onStartup;
  std::function<void(WindowContext&)> onDomReady;
  std::function<void(WindowContext&)> onShutdown;
};

// Runs the window until it is closed; calls the hooks around its life. An error means the
// window could not start.
class WindowRunner {
 public:
  virtual ~WindowRunner() = default;
  virtual Status run(const WindowHooks& hooks) = 0;
};

// What the modules above the shell plug into the start-up and shutdown of the process.
struct AppParts {
  // Adjusts the log rotation (tests use a small size limit).
  std::function<void(RotationOptions&)> tuneLog;
  // Between the UI language and the window (remote endpoint, first configuration refresh...).
  std::function<Status()> beforeWindow;
  // Started by the start-up hook through goSafe, each under its name, in this order.
  std::vector<std::pair<std::string, std::function<void()>>> startupTasks;
  // Asked by the page-ready hook; false sends the daemon notices.
  std::function<bool()> deviceDaemonReachable;
  // The shutdown hook (stop the monitors, send the run report).
  std::function<void()> onShutdown;
  // After the window has closed (this process's monitor sessions, the voice cache).
  std::function<void()> afterWindow;
};

// Names of the three start-up tasks, as they appear in a panic record.
inline constexpr std::string_view kTaskCleanupStaleSessions = "cleanupStaleSessions";
inline constexpr std::string_view kTaskClearAudioCache = "clearAudioCache";
inline constexpr std::string_view kTaskDelayedUpdateCleanup = "delayedUpdateCleanup";

// The page listens for the daemon notices under this name.
inline constexpr std::string_view kDaemonNoticeEvent = "dirveInstall";
// The two notices the page gets when the multiplexer daemon does not answer.
inline constexpr std::string_view kDaemonNoticeIds[2] = {"dirveInstall", "dirve_failed"};

// Exit statuses: a failed start is never reported as success.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = 1;

// The process entry. Reads no command-line arguments. Returns the exit status.
//
// Start-up order: the static lookup tables are built first, by the program's main, before it
// calls runMain (they depend on nothing here; the first required settings key is kDataDirKey).
// runMain then opens the log (until then the process logger is defaultTextLogger and discards),
// loads the settings, sets the UI language from the locale, runs parts.beforeWindow (the remote
// endpoint and its first refresh), then the window. Any failing step is logged and ends the
// process with kExitStartFailed; so does a throw on this path.
int runMain(int argc, char** argv, WindowRunner& window, AppParts parts = {});

// The hooks runMain gives the window, built over `parts` (exposed for tests).
WindowHooks makeWindowHooks(const AppParts& parts);

// Starts `task` on a new background worker named `name` and returns at once. A throw inside it
// is logged by recoverAndLog and ends only that worker.
void goSafe(std::string name, std::function<void()> task);

// Runs `body` and, when it throws, writes one ERROR record through the process logger with
// "name", "panic" and "stack". True when the body returned normally.
bool recoverAndLog(std::string_view name, const std::function<void()>& body);

}  // namespace tovrax::app
