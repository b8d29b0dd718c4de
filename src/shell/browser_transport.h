// The page and its runtime served to a browser on 127.0.0.1 at a random port, with calls over a
// WebSocket: for development and for end-to-end tests that drive the real program from Chromium.
// Off unless TOVRAX_BROWSER_URL_FILE names a file; the URL with this run's secret token is
// written there (0600). The token travels in the URL's fragment, so it is never sent in a
// request the browser makes by itself; the page keeps it and puts it into the socket's address
// and into every local-file address it makes. No cookie is set: cookies are not bound to a port
// and would reach every other server on 127.0.0.1. Only the embedded UI (the page's own code, no
// data of the user) is served without the token; the socket also wants the page's own Origin.
// Requests are judged on their headers, before any body is read, and must arrive in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"

namespace tovrax::shell {

inline constexpr const char* kBrowserUrlFileEnv = "TOVRAX_BROWSER_URL_FILE";
inline constexpr const char* kWebSocketPath = "/_tovrax/ws";
inline constexpr const char* kTokenParameter = "token";
// The page sends no request bodies (calls go over the socket): anything larger is refused unread.
inline constexpr uint64_t kMaxRequestBody = 64 * 1024;
// Time for a request's headers and body to arrive; a connection that has not sent them is closed.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// A fresh secret: 32 random bytes as hex.
std::string newToken();
// Constant-time comparison of a presented token with the secret.
bool tokenMatches(const std::string& presented, const std::string& secret);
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
  // Before start: how long a request may take to arrive (tests shorten it).
  void setRequestTimeout(std::chrono::milliseconds t) { requestTimeout_ = t; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
  // Before start: the largest message the socket takes whole, all its fragments together (tests
  // lower it); a larger one closes the socket before it is held.
  void setMessageLimit(uint64_t bytes) { messageLimit_ = bytes; }
  uint64_t messageLimit() const { return messageLimit_; }
  // Listens on 127.0.0.1 (main thread, with the main loop running or about to).
  Status start();
  void stop();
  // "http://127.0.0.1:PORT/#token=SECRET" once started.
  const std::string& url() const { return url_; }

  const AssetServer& assets() const { return assets_; }
  Bridge* bridge() const { return bridge_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  const AssetServer& assets_;
  Bridge* bridge_ = nullptr;
  std::function<void(std::shared_ptr<Page>)> pageReady_;
  std::chrono::milliseconds requestTimeout_ = kRequestTimeout;
  uint64_t messageLimit_ = kMaxPageMessage;
  std::string urlFile_;
  std::string url_;
};

}  // namespace tovrax::shell
