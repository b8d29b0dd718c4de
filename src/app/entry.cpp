/*
 * Takes the process from logging set-up to the end of the window and turns failures into an exit
 * code. runMain goes through its steps in a fixed order and stops at the first that fails. The
 * window gets its hooks from makeWindowHooks: the startup hook publishes the context in an atomic
 * pointer, then starts the background tasks, whose exceptions are caught and logged.
 */
#include "app/entry.h"

#include <atomic>

#include "app/catalogue.h"
#include "app/logging.h"
#include "app/settings.h"
#include "base/spawn.h"

namespace tovrax::app {
namespace {

std::atomic<WindowContext*> g_appContext{nullptr};

}  // namespace

// Acquire pairs with the release in setAppContext: a thread that sees the pointer also sees what
// was written to the context before it was published. Callers must expect null before that.
WindowContext* appContext() { return g_appContext.load(std::memory_order_acquire); }
void setAppContext(WindowContext* ctx) { g_appContext.store(ctx, std::memory_order_release); }

bool recoverAndLog(std::string_view name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    std::string panic = panicText();
    logProcess(log::Level::error, "background task panicked",
               {{"name", name}, {"panic", panic}, {"stack", currentStack(1)}});
  }
  return false;
}

void goSafe(std::string name, std::function<void()> task) {
  // The call below moves name into the lambda, and argument evaluation order is unspecified, so
  // the label is copied first.
  std::string label = name;
  spawn(std::move(label), [name = std::move(name), task = std::move(task)] { recoverAndLog(name, task); });
}

WindowHooks makeWindowHooks(const AppParts& parts) {
  WindowHooks hooks;
  // The hooks capture copies, so they do not depend on parts staying alive.
  auto tasks = parts.startupTasks;
  hooks.onStartup = [tasks](WindowContext& ctx) {
    // Published before the tasks start, so that a task can already use appContext().
    setAppContext(&ctx);
    ctx.setShellLogLevel(log::Level::error);
    for (const auto& [name, task] : tasks) goSafe(name, task);
  };
  auto reachable = parts.deviceDaemonReachable;
  hooks.onDomReady = [reachable](WindowContext&) {
    // Without a reachability callback no notice is sent, just as when the daemon answers.
    if (!reachable || reachable()) return;
    WindowContext* ctx = appContext();
    if (!ctx) return;
    for (std::string_view id : kDaemonNoticeIds) {
      nlohmann::ordered_json notice = {{"key", id}, {"text", Localize(id)}};
      ctx->emit(kDaemonNoticeEvent, notice);
    }
  };
  auto shutdown = parts.onShutdown;
  hooks.onShutdown = [shutdown](WindowContext&) {
    if (shutdown) shutdown();
  };
  return hooks;
}

int runMain(int argc, char** argv, WindowRunner& window, AppParts parts) {
  (void)argc;
  (void)argv;
  try {
    if (auto st = setupLogging(parts.tuneLog); !st) {
      // The log file is not open: this goes to the standard error stream.
      log::error("cannot set up logging", {{"error", st.error()}});
      return kExitStartFailed;
    }
    if (auto st = loadSettings(); !st) {
      logProcess(log::Level::error, "cannot load settings", {{"error", st.error()}});
      return kExitStartFailed;
    }
    detectUiLanguage();
    if (parts.beforeWindow) {
      if (auto st = parts.beforeWindow(); !st) {
        logProcess(log::Level::error, "start-up failed", {{"error", st.error()}});
        return kExitStartFailed;
      }
    }
    if (auto st = window.run(makeWindowHooks(parts)); !st) {
      logProcess(log::Level::error, "cannot run the window", {{"error", st.error()}});
      return kExitStartFailed;
    }
    // Reached only when the window ran and ended without an error; an earlier failure skips it.
    if (parts.afterWindow) parts.afterWindow();
    return kExitOk;
  } catch (...) {
    // A throw on the entry path skips the remaining steps; the process still ends in order.
    log::error("panic on the main path: " + panicText());
    return kExitStartFailed;
  }
}

}  // namespace tovrax::app
