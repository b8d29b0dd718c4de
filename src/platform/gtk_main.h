// The GTK main thread: where every window, dialog and clipboard operation must run. Workers hand
// work to it and wait for the answer.
#pragma once

#include <functional>

#include "base/error.h"

typedef struct _GtkWindow GtkWindow;

namespace tovrax::platform {

// Set by the window while its main loop runs; while it is off, main-thread work is refused
// instead of waiting for a loop that never comes.
void setMainLoopRunning(bool running);
bool mainLoopRunning();

// True on the thread that runs the GTK main loop.
bool onMainThread();

// Runs fn on the main thread and returns when it has run. On the main thread it runs at once.
// Fails when no main loop runs.
Status runOnMain(std::function<void()> fn);

// Queues fn for the main thread and returns at once (dropped when no main loop runs).
void postToMain(std::function<void()> fn);

// The window that dialogs are placed over (may be null).
void setDialogParent(GtkWindow* parent);
GtkWindow* dialogParent();

}  // namespace tovrax::platform
