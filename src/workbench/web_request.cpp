#include "workbench/web_request.h"

#include <cctype>

#include "base/log.h"

namespace tovrax::workbench {

namespace {

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validUrl(const std::string& u) {
  auto p = u.find("://");
  if (p == std::string::npos || p == 0) return false;
  for (char c : u)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

void WebRequest::AddHeaders(const std::map<std::string, std::string>& pairs) {
  for (const auto& [k, v] : pairs) Headers[k] = v;
}

std::optional<HttpRequest> WebRequest::BuildRequest() const {
  if (!validMethod(Method) || !validUrl(URL)) {
    log::error("web request: cannot build the request", {{"method", Method}, {"url", URL}});
    return std::nullopt;
  }
  HttpRequest r;
  r.method = Method;
  r.url = URL;
  if (auto* form = std::get_if<FormValues>(&Body)) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [k, vs] : *form)
      for (const auto& v : vs) pairs.emplace_back(k, v);
    r.body = formEncode(pairs);
    r.hasBody = true;
  } else if (auto* text = std::get_if<TextBody>(&Body)) {
    r.body = text->text;
    r.hasBody = true;
  } else if (auto* bytes = std::get_if<Bytes>(&Body)) {
    r.body.assign(bytes->begin(), bytes->end());
    r.hasBody = true;
  } else if (auto* j = std::get_if<Json>(&Body)) {
    r.body = j->dump() + "\n";
    r.hasBody = true;
  }
  for (const auto& [k, v] : Headers) r.headers.emplace_back(canonicalHeaderName(trim(k)), trim(v));
  r.cookies = Cookies;
  return r;
}

WebResponse WebRequest::Request(const HttpClient& client) const {
  WebResponse out;
  auto req = BuildRequest();
  if (!req) {
    out.StatusCode = 400;
    out.Err = Error("web request: the request could not be built");
    return out;
  }
  log::debug("web request", {{"method", req->method}, {"url", req->url}});
  auto reply = httpExchange(client, *req);
  if (!reply) {
    log::error("web request: no answer", {{"error", reply.error()}});
    if (reply.error().is(errTransport)) {
      out.StatusCode = 502;
      const std::string& t = reply.error().text();
      out.Body.assign(t.begin(), t.end());
    }
    out.Err = reply.error();
    return out;
  }
  out.StatusCode = reply->status;
  out.Header = reply->headers;
  // A gzip or deflate answer arrives undone (net decides that once); one that cannot be undone
  // failed above with status 0.
  out.Body = std::move(reply->body);
  if (OnResponse) OnResponse(out);
  return out;
}

Result<Json> jsonPathGet(const Json& value, const std::vector<std::string>& keys) {
  const Json* cur = &value;
  for (const auto& key : keys) {
    if (cur->is_object()) {
      auto it = cur->find(key);
      if (it == cur->end()) return fail("json path: no member \"" + key + "\"");
      cur = &*it;
    } else if (cur->is_array()) {
      char* end = nullptr;
      errno = 0;
      long long i = key.empty() ? -1 : std::strtoll(key.c_str(), &end, 10);
      if (key.empty() || *end != '\0' || errno != 0 || i < 0 || static_cast<size_t>(i) >= cur->size())
        return fail("json path: no element \"" + key + "\"");
      cur = &(*cur)[static_cast<size_t>(i)];
    } else {
      return fail("json path: cannot look into " + cur->dump());
    }
  }
  return *cur;
}

}  // namespace tovrax::workbench
