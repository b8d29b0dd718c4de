// The one HTTP(S) client (libcurl). Every web caller goes through it, so the rules hold once:
// https with certificate checks (plain http only to a loopback host, which never leaves the
// computer), redirects that never leave https, a cap on the body as it arrives (after gzip is
// undone) so nothing larger is ever held, a deadline and cancel through Context, and the
// environment's proxy settings as libcurl reads them (https_proxy, http_proxy, no_proxy, ...).
// Callers keep their own caps, retries and error texts on top; failures carry a NetError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrax::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 = only the context's deadline
  long maxRedirects = 10;                // 0: a redirect is the answer
  uint64_t maxBody = 8u << 20;           // bytes held or passed on, decompressed
  // Past maxBody: fail (tooLarge) or keep the first maxBody bytes and drop the rest.
  bool truncateBody = false;
  // Ask for gzip/deflate. An answer in either is undone whether asked for or not (the cap counts
  // the undone bytes), so no caller ever sees an encoded body: this is the one place that decides.
  bool gzip = false;
  std::string caFile;    // extra trusted authorities (PEM file) instead of the system's
  bool closeConnection = false;  // "Connection: close", no reuse
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::vector<std::string> cookies;  // "name=value"
  std::string body;
  bool hasBody = false;  // POST and the like: send body (even when empty)
};

struct Head {
  long status = 0;
  std::string statusLine;      // "HTTP/1.1 404 Not Found"
  Headers headers;             // of the final answer, names as sent
  // -1 when not announced, and when the body was undone from a content encoding (the announced
  // length was the encoded one; the encoding's own end marker and the wire length were checked).
  int64_t contentLength = -1;
  std::string decoded;         // the content encoding undone ("gzip", "deflate"), empty when none
  bool chunked = false;
  bool http2 = false;
  std::string header(std::string_view name) const;  // first value, case-insensitive name
};

struct Reply {
  Head head;
  Bytes body;
  long status() const { return head.status; }
  std::string header(std::string_view name) const { return head.header(name); }
};

// What went wrong, for callers that phrase their own texts.
enum class Failure {
  refused,    // the address (or a redirect) breaks the https rule; nothing was sent there
  setup,      // the request could not be prepared
  transport,  // no answer: resolve, connect, TLS, or a connection closed before any reply
  timeout,    // the time limit passed
  canceled,   // the context was cancelled or its deadline passed
  tooLarge,   // the body passed the cap
  cut,        // the body ended before its announced end
  sink,       // the caller's sink refused a chunk (its error is the cause)
  read,       // any other failure after the answer began
};

struct NetError {
  Failure kind;
  long status = 0;       // of the answer, when one came
  int curlCode = 0;
  std::string summary;   // libcurl's short text for the code
};

// The error of a failed request is "<libcurl detail>" (or the cause) with NetError attached and,
// where one fits, a sentinel: errTimeout, errEOF (no reply), errUnexpectedEOF (cut body),
// errCanceled / errDeadlineExceeded (the context), errBodyTooLarge, errRefusedAddress.
inline const Sentinel errBodyTooLarge{"http: answer body too large"};
inline const Sentinel errRefusedAddress{"http: only https addresses are allowed"};

inline const NetError* netError(const Error& e) { return e.as<NetError>(); }

// The body sink of a streamed request. begin() sees the final head once, before the first body
// byte (also for an empty body); false stops the transfer without an error. data() gets the body.
struct Sink {
  std::function<bool(const Head&)> begin;
  std::function<Status(ByteView)> data;
};

struct Transfer {
  Head head;
  bool stopped = false;  // begin() declined the body
  uint64_t received = 0;
};

// The whole body in memory (capped by opts.maxBody).
Result<Reply> fetch(const Context& ctx, const Options& opts, const Request& req);
// The body passed to the sink as it arrives (capped by opts.maxBody).
Result<Transfer> stream(const Context& ctx, const Options& opts, const Request& req, Sink& sink);

// A body streamed into `path` through an atomic file: the file appears only whole, after
// accept() took the head and the body arrived in full; on any failure nothing is left.
struct Download {
  std::filesystem::path path;
  mode_t mode = 0644;
  std::function<Status(const Head&)> accept;                           // may refuse the answer
  std::function<void(uint64_t received, int64_t total)> progress;      // after each chunk
};
struct Downloaded {
  Head head;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex of the body
};
Result<Downloaded> download(const Context& ctx, const Options& opts, const Request& req, const Download& to);

// The address rule: https with a host, or http to a loopback host.
Status checkAddress(std::string_view url);
bool isHttps(std::string_view url);
// True for 127.x.y.z, "::1", "[::1]" and "localhost" (any case).
bool isLoopbackHost(std::string_view host);
// The host part of an http(s) address ("" when there is none); an IPv6 host keeps its brackets.
std::string urlHost(std::string_view url);
// The address without its query, fragment and user part, for logs and error texts.
std::string redactUrl(std::string_view url);
// Standard form encoding (spaces as "+").
std::string formEncode(std::string_view s);
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tovrax::net
