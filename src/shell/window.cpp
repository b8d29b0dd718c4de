#include "shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/catalogue.h"
#include "base/log.h"
#include "base/spawn.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/gtk_main.h"
#include "platform/reveal.h"
#include "shell/browser_transport.h"
#include "shell/file_stream.h"
#include "shell/page_script.h"

namespace tovrax::shell {

void ShellContext::emit(std::string_view event, const nlohmann::ordered_json& value) {
  bridge_.emit(std::string(event), Json::array({value}));
}

Status openUrl(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return fail("open url: only web links are opened");
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7F) return fail("open url: the link holds blanks or control characters");
  return platform::startDetached({"xdg-open", url});
}

namespace {

// The web view as a page of the bridge. Scripts are run on the main thread; once the view is
// gone they are dropped.
class WindowPage : public Page {
 public:
  explicit WindowPage(WebKitWebView* view) : view_(view) {}
  void runScript(const std::string& script) override {
    platform::postToMain([this, self = weak_, script] {
      auto keep = self.lock();
      if (!keep || !view_) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  void gone() { view_ = nullptr; }  // main thread
  std::weak_ptr<WindowPage> weak_;

 private:
  WebKitWebView* view_;
};

FileAccessPolicy* pickedPolicy = nullptr;
Bridge* pickedBridge = nullptr;
void grantPicked(const std::string& path) {
  if (pickedPolicy) pickedPolicy->grant(path);
  // Sent to the page whose call asked for the dialog: an export counts its time from here, not
  // from the click that opened the dialog.
  if (pickedBridge) pickedBridge->emit(kDialogPickedEvent, Json::array({path}));
}

ShellLogger* glibLogger = nullptr;

// GTK's and WebKit's own messages go to the shell logger.
void onGLibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  ShellLogger* l = glibLogger;
  std::string text = std::string(domain ? domain : "glib") + ": " + (message ? message : "");
  if (!l) return;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    l->Error(text);
  else if (level & G_LOG_LEVEL_WARNING)
    l->Warning(text);
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    l->Info(text);
  else
    l->Debug(text);
}

// The program's child processes whose name starts with `prefix`, with each one's parent and state
// from /proc.
struct ChildProcess {
  pid_t pid;
  pid_t parent;
  char state;
  std::string name;
};
std::optional<ChildProcess> readProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ChildProcess p{pid, 0, stat[close + 2], stat.substr(open + 1, close - open - 1)};
  p.parent = pid_t(std::atoi(stat.c_str() + close + 4));
  return p;
}

std::vector<pid_t> webViewHelpers() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto p = readProcess(pid_t(std::atoi(name.c_str())));
    if (p && p->parent == getpid() && p->name.starts_with("WebKit")) out.push_back(p->pid);
  }
  return out;
}

// Gone: reaped (GLib's child watch reaps WebKit's helpers as they end), or no longer ours.
bool helperGone(pid_t pid) {
  auto p = readProcess(pid);
  if (!p || p->parent != getpid()) return true;
  if (p->state == 'Z') return waitpid(pid, nullptr, WNOHANG) == pid;  // ended, not yet reaped
  return false;
}

bool helpersGone(const std::vector<pid_t>& pids, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    bool all = true;
    for (pid_t p : pids) all = helperGone(p) && all;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // The view's teardown finishes on the main context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void signalHelpers(const std::vector<pid_t>& pids, int sig) {
  for (pid_t p : pids)
    if (!helperGone(p)) kill(p, sig);
}

// The web view's helper processes (network, page content) are the program's children, but WebKit
// lets them end on their own after the program: the network process still wrote its storage
// folders into HOME (~/.local/share/tovrax/storage) after the program had ended. They are given a
// moment to end once the view is gone, then ended, and waited for.
void endWebViewHelpers(const std::vector<pid_t>& pids) {
  if (pids.empty() || helpersGone(pids, std::chrono::milliseconds(3000))) return;
  log::warn("web view helpers still running: ending them", {{"count", int(pids.size())}});
  signalHelpers(pids, SIGTERM);
  if (helpersGone(pids, std::chrono::milliseconds(2000))) return;
  signalHelpers(pids, SIGKILL);
  if (!helpersGone(pids, std::chrono::milliseconds(2000))) log::error("web view helpers did not end", {});
}

}  // namespace

struct ProgramWindow::Impl {
  ProgramWindow* self = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<WindowPage> page;
  const app::WindowHooks* hooks = nullptr;
  std::unique_ptr<ShellContext> ctx;
  // The last mouse press on the page, which a drag of the title bar starts from.
  double pressX = 0, pressY = 0;
  guint pressButton = 1;
  guint32 pressTime = 0;
  std::atomic<bool> fileDrop{true};
  // The drag in progress (main thread only).
  std::vector<std::string> dragPaths;
  GdkDragContext* dragContext = nullptr;
  int dragX = 0, dragY = 0;
  bool dropped = false;
  bool closing = false;

  // The page-ready hook, for the window's page or a browser tab; its events go to that page.
  // It may wait on the daemon socket: not on the main thread.
  void pageReady(std::shared_ptr<Page> target) {
    if (!hooks || !hooks->onDomReady) return;
    spawn("dom ready", [this, target = std::move(target)] {
      Bridge::ScopedTarget only(target);
      app::recoverAndLog("dom ready", [this] { hooks->onDomReady(*ctx); });
    });
  }

  void close() {
    if (closing) return;
    closing = true;
    if (hooks && hooks->onShutdown) app::recoverAndLog("window shutdown", [&] { hooks->onShutdown(*ctx); });
    gtk_main_quit();
  }
};

namespace {

void serveRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const AssetServer*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  std::string rawPath = parsed ? g_uri_get_path(parsed) : "/";
  if (parsed) g_uri_unref(parsed);
  SoupMessageHeaders* requestHeaders = webkit_uri_scheme_request_get_http_headers(request);
  const char* rangeHeader = requestHeaders ? soup_message_headers_get_one(requestHeaders, "Range") : nullptr;
  std::string range = rangeHeader ? rangeHeader : "";
  g_object_ref(request);
  // Opening and sniffing a local file touches the disk: off the main thread, answered on it. The
  // file itself is streamed as the view reads it, never held whole.
  spawn("serve asset", [request, server, rawPath, range] {
    auto response = std::make_shared<AssetResponse>(server->serve(rawPath, range));
    platform::postToMain([request, response] {
      GInputStream* stream;
      if (response->file) {
        stream = fileBodyStream(response->file);
      } else {
        GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
      }
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, gint64(response->bodySize()));
      webkit_uri_scheme_response_set_status(r, guint(response->status), nullptr);
      if (!response->contentType.empty()) webkit_uri_scheme_response_set_content_type(r, response->contentType.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
      webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(request, r);
      g_object_unref(r);
      g_object_unref(stream);
      g_object_unref(request);
    });
  });
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<ProgramWindow::Impl*>(data);
  impl->self->bridgeMessage(impl->page, webkit_javascript_result_get_js_value(result));
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ProgramWindow::Impl*>(data)->close();
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<ProgramWindow::Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !impl->hooks || !impl->hooks->onDomReady) return;
  impl->pageReady(impl->page);
}

gboolean onButtonPress(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* impl = static_cast<ProgramWindow::Impl*>(data);
  impl->pressX = e->x_root;
  impl->pressY = e->y_root;
  impl->pressButton = e->button;
  impl->pressTime = e->time;
  return FALSE;  // the page still gets the press
}

// WebKit asks for the dragged data while the drag moves over the page, and again at the drop; the
// files count as dropped only once the drop has happened, whichever comes first.
void reportDrop(ProgramWindow::Impl* impl) {
  auto paths = std::move(impl->dragPaths);
  impl->dragPaths.clear();
  impl->dragContext = nullptr;
  impl->dropped = false;
  if (!paths.empty()) impl->self->filesDropped(impl->dragX, impl->dragY, paths);
}

void onDragData(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* impl = static_cast<ProgramWindow::Impl*>(user);
  if (!impl->fileDrop) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  impl->dragPaths = std::move(paths);
  impl->dragContext = context;
  impl->dragX = x;
  impl->dragY = y;
  if (impl->dropped) reportDrop(impl);
  // Not stopped: the page's own drop handling goes on as well.
}

gboolean onDragDrop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer user) {
  auto* impl = static_cast<ProgramWindow::Impl*>(user);
  if (!impl->fileDrop) return FALSE;
  impl->dragX = x;
  impl->dragY = y;
  if (impl->dragContext == context && !impl->dragPaths.empty())
    reportDrop(impl);
  else
    impl->dropped = true;  // the data follows
  return FALSE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A local file that is served only as a download is neither shown nor saved by the window.
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (!disposition || !g_str_has_prefix(disposition, "attachment")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  std::string uri = webkit_uri_request_get_uri(req);
  if (uri.rfind(std::string(kUriScheme) + "://", 0) == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  // Links to the web open in the user's browser; the window never leaves the program's page.
  webkit_policy_decision_ignore(decision);
  if (auto st = openUrl(uri); !st) log::warn("link not opened", {{"error", st.error()}});
  return TRUE;
}

}  // namespace

ProgramWindow::ProgramWindow(Bridge& bridge, ShellLogger& logger, const AssetServer& assets, FileAccessPolicy& policy)
    : bridge_(bridge), logger_(logger), assets_(assets), policy_(policy), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

ProgramWindow::~ProgramWindow() = default;

namespace {
// Calls a function of one argument, written in the page's script, on a value of its context.
JSCValue* callOn(JSCValue* value, const char* function) {
  JSCValue* fn = jsc_context_evaluate(jsc_value_get_context(value), function, -1);
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_object_unref(fn);
  return r;
}
}  // namespace

void postScriptMessage(Bridge& bridge, const std::shared_ptr<Page>& page, JSCValue* message, size_t limit) {
  if (!message || !jsc_value_is_string(message)) return;
  // Its length in UTF-16 units, without a copy: the UTF-8 text is at least as long.
  JSCValue* length = callOn(message, "(function (s) { return s.length; })");
  double units = jsc_value_to_double(length);
  g_object_unref(length);
  if (!(units <= double(limit))) {
    // Only its end is read, for the call id, so that the call is answered.
    JSCValue* end = callOn(message, "(function (s) { return s.slice(-256); })");
    gchar* tail = jsc_value_to_string(end);
    g_object_unref(end);
    bridge.refuseOversized(page, size_t(units), tail ? tail : "");
    g_free(tail);
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(message);  // the one copy; the bridge bounds its bytes
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  bridge.onMessage(page, std::string_view(data ? data : "", size));
  g_bytes_unref(bytes);
}

void ProgramWindow::bridgeMessage(const std::shared_ptr<Page>& page, JSCValue* message) {
  postScriptMessage(bridge_, page, message);
}

void ProgramWindow::filesDropped(int x, int y, const std::vector<std::string>& paths) {
  for (const auto& p : paths) policy_.grant(p);
  bridge_.emit(kFileDropEvent, Json::array({x, y, paths}));
}

Status ProgramWindow::run(const app::WindowHooks& hooks) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::string why = std::string("cannot open the window: no display") +
                      (display ? std::string(" (DISPLAY=") + display + " cannot be reached)" : " (DISPLAY is not set)");
    std::fprintf(stderr, "tovrax: %s\n", why.c_str());
    return fail(why);
  }
  // The toolkit took the whole locale from the environment; numbers the program reads and writes
  // for machines (device messages, JSON, databases) stay in the C form under a decimal comma.
  std::setlocale(LC_NUMERIC, "C");
  Impl& im = *impl_;
  im.hooks = &hooks;
  im.ctx = std::make_unique<ShellContext>(bridge_, logger_);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kUriScheme, serveRequest, const_cast<AssetServer*>(&assets_), nullptr);
  // The page starts in the language the backend chose from the system locale.
  std::string uiLanguage = app::currentUiLanguage();
  const gchar* languages[] = {uiLanguage.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context, languages);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kUriScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUriScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(onScriptMessage), &im);
  webkit_user_content_manager_register_script_message_handler(ucm, kMessageHandler);

  im.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(im.view);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("TOVRAX_DEVTOOLS") != nullptr);
  GdkRGBA background{0, 0, 0, 1.0 / 255.0};
  webkit_web_view_set_background_color(im.view, &background);

  im.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title = [this] {
    std::lock_guard lock(titleMu_);
    return options_.title;
  }();
  if (title.empty()) title = app::Localize("application_title");
  gtk_window_set_title(GTK_WINDOW(im.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(im.window), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = 1;
  gtk_window_set_geometry_hints(GTK_WINDOW(im.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(im.window), FALSE);
  gtk_container_add(GTK_CONTAINER(im.window), GTK_WIDGET(im.view));

  g_signal_connect(im.window, "delete-event", G_CALLBACK(onDelete), &im);
  g_signal_connect(im.view, "load-changed", G_CALLBACK(onLoadChanged), &im);
  g_signal_connect(im.view, "button-press-event", G_CALLBACK(onButtonPress), &im);
  g_signal_connect(im.view, "drag-data-received", G_CALLBACK(onDragData), &im);
  g_signal_connect(im.view, "drag-drop", G_CALLBACK(onDragDrop), &im);
  g_signal_connect(im.view, "decide-policy", G_CALLBACK(onDecidePolicy), &im);
  // If the page's process dies, log it and load the page again rather than leave a blank window.
  g_signal_connect(im.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::error("web page process ended", {{"reason", int(reason)}});
                     webkit_web_view_load_uri(view, kStartUri);
                   }),
                   nullptr);
  // No browser context menu (reload, back, inspect) in the program's window, unless debugging.
  if (!std::getenv("TOVRAX_DEVTOOLS"))
    g_signal_connect(im.view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) -> gboolean {
                       // Text fields keep their cut, copy and paste.
                       return !webkit_hit_test_result_context_is_editable(hit);
                     }),
                     nullptr);

  im.page = std::make_shared<WindowPage>(im.view);
  im.page->weak_ = im.page;
  bridge_.attach(im.page);
  bridge_.setRuntime(this);
  logger_.setReplySender([this](const std::string& id, const std::string& script) { bridge_.sendToCaller(id, script); });
  pickedPolicy = &policy_;
  pickedBridge = &bridge_;
  platform::setPickedPathObserver(grantPicked);
  platform::setDialogParent(GTK_WINDOW(im.window));
  platform::setMainLoopRunning(true);

  glibLogger = &logger_;
  g_log_set_default_handler(onGLibLog, nullptr);
  // A terminal's Ctrl-C or a TERM closes the window the regular way, shutdown hook included.
  auto onSignal = +[](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->close();
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, onSignal, &im);
  guint sigterm = g_unix_signal_add(SIGTERM, onSignal, &im);

  if (hooks.onStartup) hooks.onStartup(*im.ctx);
  if (browser_) {
    browser_->attachTo(bridge_);
    browser_->onPageReady([&im](std::shared_ptr<Page> page) { im.pageReady(std::move(page)); });
    if (auto st = browser_->start(); !st) log::error("browser transport failed", {{"error", st.error()}});
  }

  webkit_web_view_load_uri(im.view, kStartUri);
  gtk_widget_show_all(im.window);
  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_log_set_default_handler(g_log_default_handler, nullptr);
  glibLogger = nullptr;
  pickedBridge = nullptr;
  platform::setMainLoopRunning(false);
  platform::setDialogParent(nullptr);
  if (browser_) browser_->stop();
  im.page->gone();
  bridge_.detach(im.page.get());
  std::vector<pid_t> helpers = webViewHelpers();
  // The view holds the last reference to its web context: with it go WebKit's connections to
  // its helper processes, which then end.
  gtk_widget_destroy(im.window);
  im.window = nullptr;
  im.view = nullptr;
  endWebViewHelpers(helpers);
  return ok();
}

void ProgramWindow::setTitle(const std::string& title) {
  {
    std::lock_guard lock(titleMu_);
    options_.title = title;
  }
  platform::postToMain([this, title] {
    if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
  });
}

Result<Json> ProgramWindow::runtimeOp(const std::string& op, const Json& args) {
  Impl& im = *impl_;
  auto onWindow = [&](auto fn) -> Status {
    return platform::runOnMain([&] {
      if (im.window) fn(GTK_WINDOW(im.window));
    });
  };
  auto done = [](Status st) -> Result<Json> {
    if (!st) return fail(st.error());
    return Json(nullptr);
  };
  if (op == "WindowMinimise") return done(onWindow([](GtkWindow* w) { gtk_window_iconify(w); }));
  if (op == "WindowMaximise") return done(onWindow([](GtkWindow* w) { gtk_window_maximize(w); }));
  if (op == "WindowUnmaximise") return done(onWindow([](GtkWindow* w) { gtk_window_unmaximize(w); }));
  if (op == "WindowToggleMaximise")
    return done(onWindow([](GtkWindow* w) { gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w); }));
  if (op == "WindowIsMaximised") {
    bool max = false;
    if (auto st = onWindow([&](GtkWindow* w) { max = gtk_window_is_maximized(w); }); !st) return fail(st.error());
    return Json(max);
  }
  if (op == "WindowStartDrag")
    return done(onWindow([&im](GtkWindow* w) {
      gtk_window_begin_move_drag(w, gint(im.pressButton), gint(im.pressX), gint(im.pressY), im.pressTime);
    }));
  if (op == "Quit") {
    platform::postToMain([&im] { im.close(); });
    return Json(nullptr);
  }
  if (op == "ClipboardGetText") {
    auto t = platform::readClipboard();
    if (!t) return fail(t.error());
    return Json(*t);
  }
  if (op == "ClipboardSetText") {
    if (args.size() != 1 || !args[0].is_string()) return fail("ClipboardSetText takes one text");
    return done(platform::writeClipboard(args[0].get<std::string>()));
  }
  if (op == "BrowserOpenURL") {
    if (args.size() != 1 || !args[0].is_string()) return fail("BrowserOpenURL takes one link");
    return done(openUrl(args[0].get<std::string>()));
  }
  if (op == "FileDropEnable") {
    if (args.size() != 1 || !args[0].is_boolean()) return fail("FileDropEnable takes one boolean");
    im.fileDrop = args[0].get<bool>();
    return Json(nullptr);
  }
  return fail("unknown runtime operation " + op);
}

}  // namespace tovrax::shell
