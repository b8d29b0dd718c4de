// The application window: a frameless GTK window holding one WebKit web view that shows the
// embedded UI from the "tovrax" URI scheme and talks to the bridge through a script message
// handler (page to backend) and evaluated scripts (backend to page).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/entry.h"
#include "shell/assets.h"
#include "shell/bridge.h"

typedef struct _JSCValue JSCValue;

namespace tovrax::shell {

inline constexpr const char* kUriScheme = "tovrax";
inline constexpr const char* kStartUri = "tovrax://app/";
// The name the page posts its messages to (window.webkit.messageHandlers.tovrax).
inline constexpr const char* kMessageHandler = "tovrax";
// Runtime event that tells the page about files dropped on the window: [x, y, [paths]].
inline constexpr const char* kFileDropEvent = "tovrax:file-drop";
// A dialog of the program was answered with this path (the page then knows that the work behind
// the dialog has begun).
inline constexpr const char* kDialogPickedEvent = "tovrax:dialog-picked";

struct WindowOptions {
  std::string title;
  int width = 1280;
  int height = 800;
  int minWidth = 960;
};

class BrowserTransport;

// A message the window's page posted, handed to the bridge: measured before it is copied, refused
// uncopied (its call answered) when longer than `limit`, else copied once.
void postScriptMessage(Bridge& bridge, const std::shared_ptr<Page>& page, JSCValue* message,
                       size_t limit = kMaxPageMessage);

// The window module's side of the window context: page events and the shell's log level.
class ShellContext : public app::WindowContext {
 public:
  ShellContext(Bridge& bridge, ShellLogger& logger) : bridge_(bridge), logger_(logger) {}
  void emit(std::string_view event, const nlohmann::ordered_json& value) override;
  void setShellLogLevel(log::Level level) override { logger_.setLevel(level); }

 private:
  Bridge& bridge_;
  ShellLogger& logger_;
};

class ProgramWindow : public app::WindowRunner, public RuntimeHost {
 public:
  ProgramWindow(Bridge& bridge, ShellLogger& logger, const AssetServer& assets, FileAccessPolicy& policy);
  ~ProgramWindow() override;

  // Also serves the page on a loopback address for a browser while the window runs.
  void setBrowserTransport(BrowserTransport* browser) { browser_ = browser; }
  void setOptions(WindowOptions o) { options_ = std::move(o); }

  Status run(const app::WindowHooks& hooks) override;
  // Changes the window title (the app service does when the UI language changes). Safe from any
  // thread: calls run on the bridge's workers, and two may switch the language at once.
  void setTitle(const std::string& title);
  Result<Json> runtimeOp(const std::string& op, const Json& args) override;

  // Reports dropped files to the page (and lets it load them).
  void filesDropped(int x, int y, const std::vector<std::string>& paths);
  // What the window's page posted, handed to the bridge (postScriptMessage).
  void bridgeMessage(const std::shared_ptr<Page>& page, JSCValue* message);

  struct Impl;

 private:
  Bridge& bridge_;
  ShellLogger& logger_;
  const AssetServer& assets_;
  FileAccessPolicy& policy_;
  BrowserTransport* browser_ = nullptr;
  WindowOptions options_;
  std::mutex titleMu_;  // guards options_.title
  std::unique_ptr<Impl> impl_;
};

// Opens a web link in the user's browser; only http and https links are opened.
Status openUrl(const std::string& url);

}  // namespace tovrax::shell
