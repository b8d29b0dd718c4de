/*
 * Puts text on the desktop clipboard and reads it back through GTK, which is touched on the main
 * thread alone. Writing hands the whole job to runOnMain. Reading takes one of two paths: a direct
 * wait when already on the main thread, or an asynchronous request whose callback fulfils a
 * promise that the worker blocks on.
 */
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <future>

#include "platform/gtk_main.h"

namespace tovrax::platform {

Status writeClipboard(const std::string& text) {
  auto r = runOnMain([&] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.data(), gint(text.size()));
    // Offers the text to a clipboard manager, so that it can outlive this process.
    gtk_clipboard_store(cb);
  });
  if (!r) return fail(wrap("write clipboard", r.error()));
  return ok();
}

namespace {
// Owns the promise behind data and deletes it after answering. GTK passes null when the clipboard
// holds no text, which becomes an empty string.
void onText(GtkClipboard*, const gchar* text, gpointer data) {
  auto* p = static_cast<std::promise<std::string>*>(data);
  p->set_value(text ? text : "");
  delete p;
}
}  // namespace

Result<std::string> readClipboard() {
  // The main thread can't block on the future below: the loop that delivers onText would stand
  // still. This GTK call keeps the loop turning while it waits.
  if (onMainThread()) {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string s = t ? t : "";
    g_free(t);
    return s;
  }
  auto* p = new std::promise<std::string>;
  // Taken before the request goes out, because onText may have deleted p by the time runOnMain
  // returns.
  auto f = p->get_future();
  auto r = runOnMain([p] { gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onText, p); });
  // The request was never made, so onText won't run and the promise is freed here.
  if (!r) {
    delete p;
    return fail(wrap("read clipboard", r.error()));
  }
  return f.get();
}

}  // namespace tovrax::platform
