// The HTTP exchange of the image store and the signing service, on the one client (net/http.h):
// https with certificate verification, plain http only to a loopback host and only when a test
// asks for it, and the error texts these callers give.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/http.h"

namespace tovrax {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{300'000};  // overall limit: request and whole body
  std::string caFile;                          // extra trust anchors (PEM file) instead of the system's
  bool allowLoopbackHttp = false;              // tests: http:// to 127.0.0.1, ::1 or localhost
};

// The head of the final answer ("HTTP/1.1 404 Not Found", its length when announced, ...).
using HttpResponseHead = net::Head;
// Receives the body. begin() is called once with the head before the first body byte (also for an
// empty body); returning false stops the transfer without an error (see HttpTransfer::stopped).
using HttpBodySink = net::Sink;
using HttpTransfer = net::Transfer;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  Bytes body;
  bool closeConnection = false;
};

// The address must be https (or http to loopback with allowLoopbackHttp); redirects follow the same
// rule. Transport failures carry errTimeout for the time limit, errEOF for a reply that never came,
// errUnexpectedEOF for a body cut short, and name the address.
Result<HttpTransfer> httpPerform(const HttpClientOptions& opts, const HttpRequest& req, HttpBodySink& sink);

// Checks the scheme rule above without sending anything.
Status checkHttpAddress(const HttpClientOptions& opts, const std::string& url);

}  // namespace tovrax
