#include "app/remote_client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>

#include "app/installation_id.h"
#include "app/logging.h"
#include "app/remote_state.h"
#include "app/settings.h"
#include "base/json.h"

namespace tovrax::app {
namespace {

std::string trimBlanks(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  return std::string(v.substr(b, e - b));
}

const char* envOf(const std::function<const char*(const char*)>& getenv, const char* name) {
  return getenv ? getenv(name) : std::getenv(name);
}

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  // Past the cap the rest is not kept; stopping here would turn a long reply into an error.
  if (body->size() < kMaxReplyBytes) body->append(data, std::min(len, kMaxReplyBytes - body->size()));
  return len;
}

struct CancelProbe {
  const Context* ctx;
};

int progressProbe(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<CancelProbe*>(user);
  return p->ctx->done() ? 1 : 0;
}

}  // namespace

void ensureCurlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::string trimBaseURL(std::string_view v) {
  std::string s = trimBlanks(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(std::string_view host) {
  std::string h;
  for (char c : host) h += char(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

Status checkServiceAddress(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("https://", 0) == 0 && !urlHost(url).empty()) return ok();
  if (lower.rfind("http://", 0) == 0 && isLoopbackHost(urlHost(url))) return ok();
  return fail(errInsecureServiceAddress);
}

BackendClient::BackendClient(std::string baseURL, ClientOptions opts)
    : base_(trimBaseURL(baseURL)), opts_(std::move(opts)) {}

std::string BackendClient::baseURL() const {
  std::lock_guard lk(mu_);
  return base_;
}

void BackendClient::setBaseURL(std::string url) {
  std::lock_guard lk(mu_);
  base_ = trimBaseURL(url);
}

Status BackendClient::postJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& request,
                               nlohmann::ordered_json* reply) {
  std::string body;
  try {
    body = json::dumps(request);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  std::string url = baseURL() + std::string(path);
  // Checked before anything is sent: the body carries the installation id.
  TRY(checkServiceAddress(url));
  if (ctx.done()) return fail(ctx.err().error());

  ensureCurlReady();
  CURL* h = curl_easy_init();
  if (!h) return fail("Post \"" + redactUrl(url) + "\": cannot create the request");
  struct Cleanup {
    CURL* h;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    }
  } cleanup{h};
  cleanup.headers = curl_slist_append(cleanup.headers, "Content-Type: application/json");
  std::string fixed = std::string(kClientHeaderName) + ": " + std::string(kClientHeaderValue);
  cleanup.headers = curl_slist_append(cleanup.headers, fixed.c_str());

  auto limit = opts_.overallLimit;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(errDeadlineExceeded);
    limit = std::min(limit, left);
  }
  std::string replyBody;
  CancelProbe probe{&ctx};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, isLoopbackHost(urlHost(url)) ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &replyBody);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressProbe);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &probe);
  if (!opts_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("Post \"" + redactUrl(url) + "\": " + ctx.err().error().text());
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail("Post \"" + redactUrl(url) + "\": " + std::string(errDeadlineExceeded.text));
    return fail("Post \"" + redactUrl(url) + "\": " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return ok();
  if (status >= 200 && status <= 299) {
    if (!reply) return ok();
    auto parsed = json::parse(replyBody);
    if (!parsed) return fail(parsed.error());
    *reply = std::move(*parsed);
    return ok();
  }
  if (auto parsed = json::parse(replyBody); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty())
      return fail(std::string(path) + ": " + it->get<std::string>());
  }
  return fail(std::string(path) + ": remote service answered status " + std::to_string(status));
}

Result<std::string> BackendClient::FetchConfig(const std::string& device, const std::string& run,
                                               const std::string& appVersion) {
  nlohmann::ordered_json req = {{"device", device}, {"run", run}, {"appVersion", appVersion}, {"os", kReportedOs}};
  nlohmann::ordered_json reply;
  TRY(postJSON(Context::background(), kConfigPath, req, &reply));
  std::string config;
  if (reply.is_object()) {
    auto it = reply.find("config");
    if (it != reply.end() && it->is_string()) config = it->get<std::string>();
  } else if (!reply.is_null()) {
    return fail("json: cannot unmarshal " + std::string(reply.type_name()) + " into the configuration reply");
  }
  if (config.empty()) return fail(errEmptyConfig);
  return config;
}

Status BackendClient::SendRun(const nlohmann::ordered_json& report, Duration limit) {
  Context ctx = Context::background().withTimeout(limit);
  auto st = postJSON(ctx, kRunReportPath, report, nullptr);
  ctx.cancel();
  return st;
}

std::string initialBaseURL(const std::function<const char*(const char*)>& getenv) {
  const char* env = envOf(getenv, kServiceBaseEnv);
  std::string v = trimBaseURL(env ? env : "");
  return v.empty() ? std::string(kDefaultServiceBase) : v;
}

void applyConfiguredBaseURL(BackendClient& client, std::string_view value,
                            const std::function<const char*(const char*)>& getenv) {
  const char* env = envOf(getenv, kServiceBaseEnv);
  if (env && *env) return;
  std::string v = trimBaseURL(value);
  if (!v.empty()) client.setBaseURL(v);
}

BackendClient& defaultBackendClient() {
  static BackendClient* client = new BackendClient(initialBaseURL());  // outlives late workers
  return *client;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1) return "";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string newSessionID() {
  std::string id = randomHex(8);
  if (!id.empty()) return id;
  char buf[32];
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(ns.count()));
  return buf;
}

const std::string& processRunId() {
  static const std::string id = newSessionID();
  return id;
}

void setupServerEndpoint() {
  applyConfiguredBaseURL(defaultBackendClient(), settings().getString(kServerEndpointKey));
  remoteState().StartBackgroundRefresh(std::string(kAppBuildNumberText));
  logProcess(log::Level::info, "remote service endpoint",
             {{"server", redactUrl(defaultBackendClient().baseURL())}, {"device", InstallationID()}});
}

}  // namespace tovrax::app
