// One HTTP exchange for the App Store lookup and the web request helper, on the one client
// (net/http.h): its rules hold, plus this module's cap, limits, (when asked) https only, and the
// error texts these callers match.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax::workbench {

// The largest remote answer any caller reads.
inline constexpr size_t kMaxRemoteBody = 8u << 20;  // 8 MiB

struct HttpClient {
  std::chrono::milliseconds timeout{8000};  // whole exchange; 0 = none
  long maxRedirects = 10;
  bool httpsOnly = false;  // refuse any other scheme, also on redirects
  std::string caFile;      // extra trust (a test's own root); empty = the system's
  size_t maxBody = kMaxRemoteBody;
  bool decodeContent = false;  // ask for gzip/deflate (an encoded answer is undone either way)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> cookies;  // "name=value"
  std::string body;
  bool hasBody = false;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, names as sent
  Bytes body;
  std::string header(std::string_view name) const;  // first value, case-insensitive name
};

// Transport failures (no answer at all) are errTransport; an answer larger than the cap is
// errBodyTooLarge with the status and headers already read lost.
inline const Sentinel errTransport{"http: no answer"};
inline const Sentinel errBodyTooLarge{"http: answer body too large"};

Result<HttpReply> httpExchange(const HttpClient& client, const HttpRequest& request);

// "https://host/path" -> true.
bool isHttpsUrl(std::string_view url);
// Standard form encoding (spaces as "+").
std::string formEncode(std::string_view s);
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tovrax::workbench
