#include "services/image_store_http.h"

#include <cctype>
#include <limits>

namespace tovrax {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error transportError(const HttpRequest& req, const Error& e, const net::NetError& ne) {
  std::string what = lower(req.method) + " " + req.url + ": " + e.text();
  switch (ne.kind) {
    case net::Failure::timeout:
      return wrap(what, Error(errTimeout));
    case net::Failure::cut:
      return wrap(what, Error(errUnexpectedEOF));
    default:
      if (e.is(errEOF)) return wrap(what, Error(errEOF));
      return Error(what);
  }
}

}  // namespace

Status checkHttpAddress(const HttpClientOptions& opts, const std::string& url) {
  if (net::isHttps(url)) return ok();
  if (opts.allowLoopbackHttp && net::checkAddress(url)) return ok();
  return fail("refusing to download " + url + ": only https addresses are allowed");
}

Result<HttpTransfer> httpPerform(const HttpClientOptions& opts, const HttpRequest& req, HttpBodySink& sink) {
  TRY(checkHttpAddress(opts, req.url));
  if (req.method != "GET" && req.method != "POST") return fail("http: unsupported method " + req.method);
  net::Options o;
  o.timeout = opts.timeout;
  o.caFile = opts.caFile;
  o.closeConnection = req.closeConnection;
  o.maxBody = std::numeric_limits<uint64_t>::max();  // images are large; the sinks keep their own caps
  net::Request r;
  r.method = req.method;
  r.url = req.url;
  for (const auto& h : req.headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) {
      r.headers.emplace_back(h, "");
      continue;
    }
    size_t v = h.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
  }
  r.body.assign(req.body.begin(), req.body.end());
  r.hasBody = req.method == "POST";
  auto t = net::stream(Context::background(), o, r, sink);
  if (!t) {
    const net::NetError* ne = net::netError(t.error());
    if (!ne) return fail(std::move(t).error());  // the sink's own failure
    if (ne->kind == net::Failure::setup) return fail(lower(req.method) + " " + req.url + ": cannot create an HTTP request");
    return fail(transportError(req, t.error(), *ne));
  }
  return t;
}

}  // namespace tovrax
