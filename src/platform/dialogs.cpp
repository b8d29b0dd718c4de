/*
 * Shows GTK's native file chooser for a worker thread and turns the answer into paths. The public
 * calls differ in the chooser action and in whether several files may be picked; all go through
 * runDialog, which builds the dialog on the main thread and then blocks on a future. The response
 * handler fulfils that future from the main loop, so the caller must not be the main thread
 * itself. Picked paths are shown to the registered observer before they are returned.
 */
#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <mutex>

#include "platform/gtk_main.h"

namespace tovrax::platform {

namespace {

std::mutex dialogMu;  // one dialog at a time
std::atomic<void (*)(const std::string&)> pickedObserver{nullptr};

// Heap-allocated link between a waiting worker and its dialog. Once the dialog is shown,
// onResponse owns it.
struct Pending {
  std::promise<std::vector<std::string>> answer;
};

// Runs on the main thread when the user answers. Any response other than accept leaves paths
// empty, yet the promise is still set, since the worker would otherwise wait forever.
void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Both the list and each name in it belong to the caller, hence a g_free per entry and then
    // g_slist_free.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  p->answer.set_value(std::move(paths));
  delete p;
  // Drops the reference obtained from gtk_file_chooser_native_new; a native dialog has no parent
  // widget that would release it.
  g_object_unref(dialog);
}

Result<std::vector<std::string>> runDialog(GtkFileChooserAction action, const DialogOptions& o, bool multiple) {
  // Held until the user has answered and the observer has run, so a second caller queues here. An
  // observer must therefore not open a dialog itself.
  std::lock_guard lock(dialogMu);
  auto* pending = new Pending;
  auto future = pending->answer.get_future();
  // Capturing by reference is sound because runOnMain returns only after the task is done; it
  // doesn't wait for the user's answer, which comes through the future.
  auto started = runOnMain([&] {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(o.title.c_str(), dialogParent(), action, accept, "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!o.defaultName.empty()) gtk_file_chooser_set_current_name(fc, o.defaultName.c_str());
    }
    gtk_file_chooser_set_create_folders(fc, o.canCreateFolders);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      // A filter without a display name is labelled with its pattern, such as "*.json".
      gtk_file_filter_set_name(filter, f.displayName.empty() ? f.pattern.c_str() : f.displayName.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      // The chooser takes over the new filter's floating reference, so nothing is freed here.
      gtk_file_chooser_add_filter(fc, filter);
    }
    g_signal_connect(d, "response", G_CALLBACK(onResponse), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  // No dialog was shown, so onResponse will never free pending.
  if (!started) {
    delete pending;
    return fail(wrap("open dialog", started.error()));
  }
  auto paths = future.get();
  // Runs on the calling worker, not on the main thread. A cancelled dialog has no paths and so
  // makes no call.
  if (auto obs = pickedObserver.load())
    for (const auto& p : paths) obs(p);
  return paths;
}

// Maps the list to at most one path: an empty list means cancelled and gives an empty optional,
// which is a success and not an error.
Result<std::optional<std::string>> single(GtkFileChooserAction action, const DialogOptions& o) {
  auto r = runDialog(action, o, false);
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<std::string>{};
  return std::optional<std::string>{r->front()};
}

}  // namespace

Result<std::optional<std::string>> saveFileDialog(const DialogOptions& o) { return single(GTK_FILE_CHOOSER_ACTION_SAVE, o); }
Result<std::optional<std::string>> openFileDialog(const DialogOptions& o) { return single(GTK_FILE_CHOOSER_ACTION_OPEN, o); }
Result<std::optional<std::string>> openDirectoryDialog(const DialogOptions& o) {
  return single(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o);
}
Result<std::vector<std::string>> openMultipleFilesDialog(const DialogOptions& o) {
  return runDialog(GTK_FILE_CHOOSER_ACTION_OPEN, o, true);
}

void setPickedPathObserver(void (*observer)(const std::string& path)) { pickedObserver = observer; }

}  // namespace tovrax::platform
