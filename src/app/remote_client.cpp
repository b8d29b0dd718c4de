#include "app/remote_client.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include "app/installation_id.h"
#include "app/logging.h"
#include "app/remote_state.h"
#include "app/settings.h"
#include "base/json.h"
#include "net/http.h"

namespace tovrax::app {
namespace {

const char* envOf(const std::function<const char*(const char*)>& getenv, const char* name) {
  return getenv ? getenv(name) : std::getenv(name);
}

}  // namespace

std::string trimBlanks(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  return std::string(v.substr(b, e - b));
}

std::string trimBaseURL(std::string_view v) {
  std::string s = trimBlanks(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Status checkServiceAddress(std::string_view url) {
  if (!net::checkAddress(url)) return fail(errInsecureServiceAddress);
  return ok();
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

  auto limit = opts_.overallLimit;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(errDeadlineExceeded);
    limit = std::min(limit, left);
  }
  net::Options o;
  o.caFile = opts_.caFile;
  o.timeout = limit;
  o.maxRedirects = 0;
  // Past the cap the rest is not kept; stopping there would turn a long reply into an error.
  o.maxBody = kMaxReplyBytes;
  o.truncateBody = true;
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"},
               {std::string(kClientHeaderName), std::string(kClientHeaderValue)}};
  r.body = std::move(body);
  r.hasBody = true;
  auto got = net::fetch(ctx, o, r);
  if (!got) {
    const net::NetError* ne = net::netError(got.error());
    std::string what = "Post \"" + redactUrl(url) + "\": ";
    if (!ne) return fail(what + got.error().text());
    if (ne->kind == net::Failure::canceled) return fail(what + ctx.err().error().text());
    if (ne->kind == net::Failure::timeout) return fail(what + std::string(errDeadlineExceeded.text));
    if (ne->kind == net::Failure::setup) return fail(what + "cannot create the request");
    return fail(what + ne->summary);
  }
  long status = got->status();
  std::string replyBody(got->body.begin(), got->body.end());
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
  return trimBaseURL(env ? env : "");
}

void applyConfiguredBaseURL(BackendClient& client, std::string_view value,
                            const std::function<const char*(const char*)>& getenv) {
  const char* env = envOf(getenv, kServiceBaseEnv);
  if (env && *env) return;
  std::string v = trimBaseURL(value);
  if (!v.empty()) client.setBaseURL(v);
}

std::string servicePackagePrefix(std::string_view baseURL) {
  size_t scheme = baseURL.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = baseURL.find_first_of("/?#", scheme + 3);
  return std::string(baseURL.substr(0, end)) + "/";
}

void logNoServiceOnce(std::string_view what) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  {
    std::lock_guard lk(mu);
    if (!logged.insert(std::string(what)).second) return;
  }
  logProcess(log::Level::debug, "no remote service configured: skipped", {{"what", std::string(what)}});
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
  applyConfiguredBaseURL(defaultBackendClient(), settings().getString(kRemoteServiceUrlKey));
  remoteState().StartBackgroundRefresh(std::string(kAppBuildNumberText));
  logProcess(log::Level::info, "remote service endpoint",
             {{"server", redactUrl(defaultBackendClient().baseURL())}, {"device", InstallationID()}});
}

}  // namespace tovrax::app
