/*
 * Runs HTTP(S) exchanges on libcurl. stream drives one transfer and hands the body to a Sink;
 * fetch and download are built on it and gather the body in memory or in a file. While a transfer
 * runs, libcurl calls onPrereq, onHeader and onBody, which share one State. They can only answer
 * libcurl with a code, so they leave the reason for a stop in State, and stream turns it into a
 * result after its loop. The address rule is applied to the URL text first and to the connected IP
 * before a request goes out.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"

namespace tovrax::net {

namespace {

// call_once lets several threads start their first request together while libcurl's global setup
// runs a single time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool isPlainHttp(std::string_view url) { return ieq(url.substr(0, std::min<size_t>(url.size(), 7)), "http://"); }

// Takes the numeric address libcurl connected to, not a host name. The last prefix covers IPv4
// loopback written as an IPv6 address, such as ::ffff:127.0.0.1.
bool loopbackIp(std::string_view ip) {
  return ip == "::1" || ip.rfind("127.", 0) == 0 || ip.rfind("::ffff:127.", 0) == 0;
}

// Lives on stream's stack for one transfer. The flags record why a callback stopped it, because
// libcurl's own result code does not tell these cases apart.
struct State {
  const Options* opts;
  Sink* sink;
  Transfer* out;
  CURL* h = nullptr;
  Head current;  // the answer whose head is arriving (redirects and interim replies replace it)
  bool begun = false;
  bool tooLarge = false;
  bool refused = false;
  bool sinkFailed = false;
  std::optional<Error> sinkError;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Each status line starts a fresh Head, so the headers of a redirect or a 100 Continue do not
  // mix with those of the final answer.
  if (line.rfind("HTTP/", 0) == 0) {
    st->current = Head{};
    st->current.statusLine = line;
    st->current.http2 = line.rfind("HTTP/2", 0) == 0 || line.rfind("HTTP/3", 0) == 0;
    return size * n;
  }
  // The blank line that ends a head has no colon and lands here. The full size is still returned,
  // since any other count makes libcurl abort the transfer.
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  std::string value = line.substr(v);
  if (ieq(name, "transfer-encoding") && lower(value).find("chunked") != std::string::npos) st->current.chunked = true;
  // Repeated headers stay as separate entries in arrival order; Head::header returns the first of
  // them.
  st->current.headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

// Before each request goes out (the first and every redirect): plain http only to this computer.
int onPrereq(void* user, char* primaryIp, char*, int, int) {
  auto* st = static_cast<State*>(user);
  const char* scheme = nullptr;
  curl_easy_getinfo(st->h, CURLINFO_SCHEME, &scheme);
  // The URL check saw only the host name. This looks at where the name really led, so "localhost"
  // resolving to an outside address is refused before the request is sent. A missing IP counts as
  // not loopback.
  if (scheme && ieq(scheme, "http") && !loopbackIp(primaryIp ? primaryIp : "")) {
    st->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool beginBody(State* st) {
  // Both onBody and the end of stream call this. The flag makes the sink's begin run once, and
  // later calls just repeat its verdict.
  if (st->begun) return !st->out->stopped;
  st->begun = true;
  Head& head = st->out->head;
  // Moved out only now, when the last head to arrive is the one that belongs to this body.
  head = std::move(st->current);
  curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t len = -1;
  curl_easy_getinfo(st->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  head.contentLength = len;
  // libcurl undoes these on the way in (see stream()); nothing above sees the encoded bytes.
  std::string encoding = lower(head.header("Content-Encoding"));
  if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
    head.decoded = encoding == "deflate" ? "deflate" : "gzip";
    head.contentLength = -1;
  }
  if (st->sink->begin && !st->sink->begin(head)) {
    st->out->stopped = true;
    return false;
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  size_t len = size * n;
  if (!st->begun && st->opts->maxRedirects > 0) {
    // The body of a redirect that is being followed is not the answer.
    long status = 0;
    curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(st->h, CURLINFO_REDIRECT_URL, &next);
    if (status >= 300 && status < 400 && next) return len;
  }
  if (!beginBody(st)) return CURL_WRITEFUNC_ERROR;
  if (len == 0) return 0;
  // The inner min keeps the unsigned subtraction from wrapping. With maxBody 10 and 8 bytes
  // received the room is 2, so a 5-byte chunk is either refused or cut to 2.
  uint64_t room = st->opts->maxBody - std::min(st->opts->maxBody, st->out->received);
  size_t take = len;
  if (len > room) {
    if (!st->opts->truncateBody) {
      st->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    take = static_cast<size_t>(room);
  }
  if (take > 0 && st->sink->data) {
    auto w = st->sink->data(ByteView(reinterpret_cast<const uint8_t*>(data), take));
    if (!w) {
      st->sinkFailed = true;
      st->sinkError = std::move(w).error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Only bytes passed on are counted, yet the full len is returned: when truncating, the rest is
  // dropped and the transfer runs on to its normal end.
  st->out->received += take;
  return len;
}

// Works on a copy of base, so the status and curl code gathered so far go along with the given
// kind. The sentinel is optional, for failures that callers test by identity.
Error failure(Failure kind, std::string text, const NetError& base, const Sentinel* s = nullptr) {
  Error e = s ? Error(std::move(text), *s) : Error(std::move(text));
  NetError ne = base;
  ne.kind = kind;
  e.attach(std::move(ne));
  return e;
}

}  // namespace

std::string Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

bool isHttps(std::string_view url) { return url.size() > 8 && ieq(url.substr(0, 8), "https://"); }

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment are cut off before the search for "@", so an "@" inside a path is
  // not taken for the end of a user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

Status checkAddress(std::string_view url) {
  if (isHttps(url) && !urlHost(url).empty()) return ok();
  if (isPlainHttp(url) && isLoopbackHost(urlHost(url))) return ok();
  return fail(Error(std::string(errRefusedAddress.text), errRefusedAddress));
}

std::string redactUrl(std::string_view url) {
  std::string u(url.substr(0, url.find_first_of("?#")));
  size_t scheme = u.find("://");
  size_t at = u.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  size_t slash = u.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash))
    u.erase(scheme + 3, at - scheme - 2);
  return u;
}

std::string formEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15, the range of the hex table. A slash, 0x2F,
  // gives 2 and 15 and so becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += formEncode(k) + "=" + formEncode(v);
  }
  return out;
}

// Sets up one transfer, drives it until it ends or the context is done, then sorts the outcome.
// The sink may already have received part of the body when an error is returned.
Result<Transfer> stream(const Context& ctx, const Options& opts, const Request& req, Sink& sink) {
  NetError base;
  if (auto st = checkAddress(req.url); !st) {
    base.kind = Failure::refused;
    return fail(std::move(st.error()).attach(base));
  }
  if (ctx.done()) {
    Error e = ctx.err().error();
    return fail(e.attach(NetError{Failure::canceled}));
  }
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> m(curl_multi_init(), curl_multi_cleanup);
  if (!h || !m) return fail(failure(Failure::setup, "cannot create an HTTP request", base));

  Transfer out;
  State st{&opts, &sink, &out};
  st.h = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool plain = isPlainHttp(req.url);
  // A request to this computer never goes through a proxy.
  bool local = isLoopbackHost(urlHost(req.url));
  // A start on https may only be redirected to https. A start on local http may go to either, and
  // onPrereq then checks the IP of each plain hop.
  const char* protocols = plain ? "http,https" : "https";

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opts.maxRedirects);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.caFile.c_str());
  if (local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (opts.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  // Decoding is always on: a server may compress unasked, and a body left encoded would reach a
  // caller that cannot tell. Unasked, the request carries no Accept-Encoding.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  bool ownAcceptEncoding = std::any_of(req.headers.begin(), req.headers.end(),
                                       [](const auto& h) { return ieq(h.first, "Accept-Encoding"); });
  // An announced length over the cap fails before the body is read.
  if (!opts.gzip && !opts.truncateBody && opts.maxBody < uint64_t(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxBody));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  if (opts.closeConnection) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // A POST without a body still sets the fields below, with length 0, so libcurl sends an empty
  // body.
  bool sendsBody = req.hasBody || req.method == "POST";
  if (sendsBody) {
    // libcurl keeps this pointer and does not copy the bytes, so req.body must stay unchanged
    // until the transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Setting post fields has already turned the request into a POST. That is why a GET with a body
  // falls through to the custom method, which replaces only the word in the request line.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (req.method == "GET" && !sendsBody) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  else if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (opts.closeConnection) list = curl_slist_append(list, "Connection: close");
  // A header with nothing after its colon tells libcurl to leave that header out, while decoding
  // stays on. A value the caller set is left alone.
  if (!opts.gzip && !ownAcceptEncoding) list = curl_slist_append(list, "Accept-Encoding:");
  // Owns the list until stream returns, because libcurl refers to it during the transfer instead
  // of copying it.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  std::string cookies;
  for (const auto& ck : req.cookies) cookies += (cookies.empty() ? "" : "; ") + ck;
  if (!cookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str());

  curl_multi_add_handle(m.get(), c);
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  {
    // A cancel (or the context's deadline) wakes the wait at once.
    CURLM* multi = m.get();
    // curl_multi_wakeup may be called from another thread, unlike most calls on a multi handle.
    // The hook sits in an inner block so that it is gone before the handle is taken down.
    CancelHook hook = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // Tested before the context, so a transfer that has just finished counts as finished even
      // when a cancel arrives at the same moment.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      if (ctx.done()) {
        canceled = true;
        break;
      }
      // Returns early on socket activity, a libcurl timer or a wakeup; the 1000 ms is only an
      // upper bound before the context is looked at again.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m.get(), c);

  // Stays 0 when no answer came, which is how the last case below tells a transport failure from a
  // read failure.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &base.status);
  base.curlCode = static_cast<int>(rc);
  base.summary = curl_easy_strerror(rc);
  std::string detail = errbuf[0] ? errbuf : base.summary;
  // The order of these tests matters. A callback that stops the transfer also leaves a general
  // error in rc, so the specific reasons are looked at first.
  if (st.sinkFailed) return fail(std::move(*st.sinkError));
  if (canceled) {
    Error e = ctx.err().error();
    return fail(e.attach(NetError{Failure::canceled, base.status}));
  }
  if (st.refused) return fail(failure(Failure::refused, std::string(errRefusedAddress.text), base, &errRefusedAddress));
  // Two paths lead here: onBody counted past the cap, or libcurl gave up because of the size limit
  // set above.
  if (st.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(failure(Failure::tooLarge, "answer body larger than " + std::to_string(opts.maxBody) + " bytes", base,
                        &errBodyTooLarge));
  // Declining in begin makes onBody return an error code, so this has to come before the rc test
  // to count as a normal end.
  if (out.stopped) return out;
  if (rc != CURLE_OK) {
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return fail(failure(Failure::timeout, detail, base, &errTimeout));
      case CURLE_GOT_NOTHING:
        return fail(failure(Failure::transport, detail, base, &errEOF));
      case CURLE_PARTIAL_FILE:
        return fail(failure(Failure::cut, detail, base, &errUnexpectedEOF));
      case CURLE_UNSUPPORTED_PROTOCOL:
        // The first address passed the rule, so this was a redirect off https.
        return fail(failure(Failure::refused, detail, base, &errRefusedAddress));
      case CURLE_FAILED_INIT:
      case CURLE_OUT_OF_MEMORY:
        return fail(failure(Failure::setup, detail, base));
      default:
        return fail(failure(base.status == 0 ? Failure::transport : Failure::read, detail, base));
    }
  }
  // An empty body never reaches the write callback.
  beginBody(&st);
  return out;
}

// Sets no begin, so every answer is taken whatever its status; callers check the status
// themselves. The body grows chunk by chunk and stays within opts.maxBody.
Result<Reply> fetch(const Context& ctx, const Options& opts, const Request& req) {
  Reply reply;
  Sink sink;
  sink.data = [&](ByteView b) -> Status {
    reply.body.insert(reply.body.end(), b.begin(), b.end());
    return ok();
  };
  auto t = TRY(stream(ctx, opts, req, sink));
  reply.head = std::move(t.head);
  return reply;
}

// Writes and hashes each chunk as it arrives, so the file is not read again for its digest. The
// digest covers the decoded bytes, the same ones that go into the file.
Result<Downloaded> download(const Context& ctx, const Options& opts, const Request& req, const Download& to) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail(failure(Failure::setup, "cannot start the digest", NetError{}));
  std::optional<AtomicFile> file;
  // begin can only answer yes or no, so the reason for a no is kept here until stream returns.
  std::optional<Error> refused;
  int64_t total = -1;
  Sink sink;
  // Runs accept before the file is created, so a refused answer does not touch the disk.
  sink.begin = [&](const Head& head) {
    if (to.accept)
      if (auto st = to.accept(head); !st) {
        refused = std::move(st.error());
        return false;
      }
    auto f = AtomicFile::create(to.path, to.mode);
    if (!f) {
      refused = std::move(f.error());
      return false;
    }
    file.emplace(std::move(*f));
    // -1 when the length is unknown or the body is being decoded; progress receives that value as
    // its total.
    total = head.contentLength;
    return true;
  };
  uint64_t received = 0;
  sink.data = [&](ByteView b) -> Status {
    // The file exists by now, because stream calls begin before the first chunk and passes no data
    // once begin has declined.
    TRY(file->write(b));
    EVP_DigestUpdate(md.get(), b.data(), b.size());
    received += b.size();
    if (to.progress) to.progress(received, total);
    return ok();
  };
  auto t = TRY(stream(ctx, opts, req, sink));
  // A declined answer comes back from stream as success with stopped set, so this test has to
  // stand before the commit, which would otherwise use a file that was never created.
  if (refused) return fail(std::move(*refused));
  // Reached only after stream has succeeded. An empty body gets here with a file as well, since
  // begin runs for it at the end of stream.
  TRY(file->commit());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  Downloaded out;
  out.head = std::move(t.head);
  out.size = received;
  out.sha256 = toHex(ByteView(d, len));
  return out;
}

}  // namespace tovrax::net
