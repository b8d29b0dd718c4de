/*
 * Carries work from any thread to the thread that owns GLib's default main context. A posted task
 * is a heap-allocated function that GLib runs once and then frees; runOnMain adds a promise on top
 * so that the caller can wait. Both refuse or drop work while the running flag is off, so the flag
 * has to be set before workers depend on them.
 */
#include "platform/gtk_main.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/log.h"

namespace tovrax::platform {

namespace {

std::atomic<bool> loopRunning{false};
std::atomic<GtkWindow*> parentWindow{nullptr};

// Exceptions are caught and logged here because they must not unwind through GLib's C frames.
gboolean runTask(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error("main-thread task failed", {{"error", e.what()}});
  } catch (...) {
    log::error("main-thread task failed", {{"error", "unknown exception"}});
  }
  // Makes the source one-shot; otherwise the loop would run the task again.
  return G_SOURCE_REMOVE;
}

// GLib calls this when it discards the task, whether or not it ran, so the function is deleted in
// one place.
void freeTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void setMainLoopRunning(bool running) { loopRunning = running; }
bool mainLoopRunning() { return loopRunning; }

bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

void postToMain(std::function<void()> fn) {
  if (!loopRunning) return;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runTask, new std::function<void()>(std::move(fn)),
                             freeTask);
}

Status runOnMain(std::function<void()> fn) {
  // Queuing and then waiting here would block the very thread that has to run the task.
  if (onMainThread()) {
    fn();
    return ok();
  }
  if (!loopRunning) return fail("desktop unavailable: the window is not running");
  // Only the task holds the promise: a task dropped unrun breaks it, which wakes the waiter.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  postToMain([fn = std::move(fn), done = std::move(done)] {
    try {
      fn();
    } catch (...) {
      // Releases the waiter before rethrowing to runTask, which logs the error. The waiting caller
      // isn't told of the exception.
      done->set_value();
      throw;
    }
    done->set_value();
  });
  finished.wait();
  return ok();
}

void setDialogParent(GtkWindow* parent) { parentWindow = parent; }
GtkWindow* dialogParent() { return parentWindow; }

}  // namespace tovrax::platform
