// The page and its runtime served to a browser on 127.0.0.1 at a random port, with calls over a
// WebSocket: for development and for end-to-end tests that drive the real program from Chromium.
// Off unless TOVRAX_BROWSER_URL_FILE names a file; the URL with this run's secret token is
// written there (0600). Every request and the WebSocket must carry the token, so no other page or
// local process can call the backend or read files through it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"

namespace tovrax::shell {

inline constexpr const char* kBrowserUrlFileEnv = "TOVRAX_BROWSER_URL_FILE";
inline constexpr const char* kWebSocketPath = "/_tovrax/ws";
inline constexpr const char* kTokenCookie = "tovrax_token";

// A fresh secret: 32 random bytes as hex.
std::string newToken();
// Constant-time comparison of a presented token with the secret.
bool tokenMatches(const std::string& presented, const std::string& secret);
// The value of `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name);
// The value of `name` in a URL query ("a=1&token=x"), or "".
std::string queryValue(const std::string& query, const std::string& name);

class BrowserTransport {
 public:
  BrowserTransport(const AssetServer& assets, std::string urlFile);
  ~BrowserTransport();

  void attachTo(Bridge& bridge) { bridge_ = &bridge; }
  // Called (on the main thread) when a tab has connected: its page is ready.
  void onPageReady(std::function<void(std::shared_ptr<Page>)> fn) { pageReady_ = std::move(fn); }
  const std::function<void(std::shared_ptr<Page>)>& pageReady() const { return pageReady_; }
  // Listens on 127.0.0.1 (main thread, with the main loop running or about to).
  Status start();
  void stop();
  // "http://127.0.0.1:PORT/?token=SECRET" once started.
  const std::string& url() const { return url_; }

  const AssetServer& assets() const { return assets_; }
  Bridge* bridge() const { return bridge_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  const AssetServer& assets_;
  Bridge* bridge_ = nullptr;
  std::function<void(std::shared_ptr<Page>)> pageReady_;
  std::string urlFile_;
  std::string url_;
};

}  // namespace tovrax::shell
