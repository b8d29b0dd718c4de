#include "workbench/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace tovrax::workbench {

namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  Bytes* body;
  size_t cap;
  bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->body->size() + len > s->cap) {
    s->tooLarge = true;
    return 0;  // aborts the transfer
  }
  s->body->insert(s->body->end(), data, data + len);
  return len;
}

size_t writeHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a redirect or a 100)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  headers->emplace_back(name, line.substr(v));
  return size * n;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

bool isHttpsUrl(std::string_view url) {
  return url.size() > 8 && ieq(url.substr(0, 8), "https://");
}

std::string formEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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

Result<HttpReply> httpExchange(const HttpClient& client, const HttpRequest& request) {
  curlGlobalInit();
  if (client.httpsOnly && !isHttpsUrl(request.url))
    return fail(Error("http: refusing a non-https address", errTransport));
  CURL* curl = curl_easy_init();
  if (!curl) return fail(Error("http: cannot start a request", errTransport));
  HttpReply reply;
  Sink sink{&reply.body, client.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  std::string cookies;
  for (const auto& c : request.cookies) cookies += (cookies.empty() ? "" : "; ") + c;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.hasBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!cookies.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookies.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, client.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, client.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, client.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, client.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, client.maxRedirects);
  if (client.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  if (client.decodeContent) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  reply.status = status;
  if (sink.tooLarge)
    return fail(Error("http: answer body larger than " + std::to_string(client.maxBody) + " bytes", errBodyTooLarge));
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Nothing came back at all: a transport failure; else the body could not be read whole.
    if (status == 0) return fail(Error("http: " + text, errTransport));
    return fail(Error("http: reading the answer: " + text));
  }
  return reply;
}

}  // namespace tovrax::workbench
