// The HTTP client of the image store and the signing service (libcurl): HTTPS with certificate
// verification, plain http only to a loopback host and only when a test asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{300'000};  // overall limit: request and whole body
  std::string caFile;                          // extra trust anchors (PEM file) instead of the system's
  bool allowLoopbackHttp = false;              // tests: http:// to 127.0.0.1, ::1 or localhost
};

struct HttpResponseHead {
  long status = 0;
  std::string statusLine;   // "HTTP/1.1 404 Not Found"
  int64_t contentLength = -1;  // -1 when not announced
  bool chunked = false;
  bool http2 = false;
};

// Receives the body. begin() is called once with the head before the first body byte (also for an
// empty body); returning false stops the transfer without an error (see HttpTransfer::stopped).
struct HttpBodySink {
  std::function<bool(const HttpResponseHead&)> begin;
  std::function<Status(ByteView)> data;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  Bytes body;
  bool closeConnection = false;
};

struct HttpTransfer {
  HttpResponseHead head;
  bool stopped = false;  // begin() declined the body
  uint64_t received = 0;
};

// The address must be https (or http to loopback with allowLoopbackHttp); redirects follow the same
// rule. Transport failures carry errTimeout for the time limit, errEOF for a reply that never came,
// errUnexpectedEOF for a body cut short, and name the address.
Result<HttpTransfer> httpPerform(const HttpClientOptions& opts, const HttpRequest& req, HttpBodySink& sink);

// Checks the scheme rule above without sending anything.
Status checkHttpAddress(const HttpClientOptions& opts, const std::string& url);

}  // namespace tovrax
