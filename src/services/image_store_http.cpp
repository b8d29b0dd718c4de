#include "services/image_store_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace tovrax {

namespace {

std::once_flag curlInit;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host of an address: between "://" and the first "/", ":" (or "]" for a bracketed IPv6 host).
std::string urlHost(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  std::string rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || lower(host) == "localhost";
}

struct State {
  HttpBodySink* sink;
  HttpTransfer* out;
  bool begun = false;
  bool failed = false;
  Error error;
  CURL* h;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim reply): forget the previous head.
    st->out->head = HttpResponseHead{};
    st->out->head.statusLine = line;
    st->out->head.http2 = line.rfind("HTTP/2", 0) == 0 || line.rfind("HTTP/3", 0) == 0;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = lower(line.substr(0, colon));
    std::string value = lower(line.substr(colon + 1));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) st->out->head.chunked = true;
  }
  return size * n;
}

bool beginBody(State* st) {
  if (st->begun) return !st->out->stopped;
  st->begun = true;
  curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &st->out->head.status);
  curl_off_t len = -1;
  curl_easy_getinfo(st->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  st->out->head.contentLength = len;
  if (st->sink->begin && !st->sink->begin(st->out->head)) {
    st->out->stopped = true;
    return false;
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  size_t len = size * n;
  if (!beginBody(st)) return CURL_WRITEFUNC_ERROR;
  if (len == 0) return 0;
  if (st->sink->data) {
    auto w = st->sink->data(ByteView(reinterpret_cast<const uint8_t*>(data), len));
    if (!w) {
      st->failed = true;
      st->error = std::move(w).error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  st->out->received += len;
  return len;
}

Error transportError(const HttpRequest& req, CURLcode code, const char* detail) {
  std::string what = lower(req.method) + " " + req.url + ": ";
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return wrap(what + text, Error(errTimeout));
    case CURLE_GOT_NOTHING:
      return wrap(what + text, Error(errEOF));
    case CURLE_PARTIAL_FILE:
      return wrap(what + text, Error(errUnexpectedEOF));
    default:
      return Error(what + text);
  }
}

}  // namespace

Status checkHttpAddress(const HttpClientOptions& opts, const std::string& url) {
  std::string l = lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  if (l.rfind("https://", 0) == 0) return ok();
  if (l.rfind("http://", 0) == 0 && opts.allowLoopbackHttp && isLoopback(urlHost(url))) return ok();
  return fail("refusing to download " + url + ": only https addresses are allowed");
}

Result<HttpTransfer> httpPerform(const HttpClientOptions& opts, const HttpRequest& req, HttpBodySink& sink) {
  TRY(checkHttpAddress(opts, req.url));
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail(lower(req.method) + " " + req.url + ": cannot create an HTTP request");
  HttpTransfer out;
  State st{&sink, &out, false, false, Error(), h.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = opts.allowLoopbackHttp && isLoopback(urlHost(req.url)) ? "http,https" : "https";

  curl_easy_setopt(h.get(), CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, opts.caFile.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &st);
  if (req.closeConnection) curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
  if (req.method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(req.body.data()));
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    return fail("http: unsupported method " + req.method);
  }
  struct curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  if (req.closeConnection) headers = curl_slist_append(headers, "Connection: close");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hl(headers, curl_slist_free_all);
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h.get());
  if (st.failed) return fail(std::move(st.error));
  if (out.stopped) return out;
  if (rc != CURLE_OK) return fail(transportError(req, rc, errbuf));
  // An empty body never reaches the write callback.
  beginBody(&st);
  return out;
}

}  // namespace tovrax
