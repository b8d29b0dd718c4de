// The client of the remote configuration and run-report service: the base address and its
// rules, the one request form (a JSON body by POST, a JSON reply), the configuration fetch, the
// run report and the per-process run id.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace tovrax::app {

// The running build; its decimal text is what version comparisons use.
inline constexpr int64_t kAppBuildNumber = 20261106;
inline constexpr std::string_view kAppBuildNumberText = "20261106";
// What this build reports as its operating system.
inline constexpr std::string_view kReportedOs = "linux";

inline constexpr const char* kServiceBaseEnv = "TOVRAX_SERVICE_URL";
inline constexpr std::string_view kConfigPath = "/v1/config";
inline constexpr std::string_view kRunReportPath = "/v1/runs";
inline constexpr std::string_view kClientHeaderName = "X-Tovrax-Client";
inline constexpr std::string_view kClientHeaderValue = "tovrax/20261106";
inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr std::chrono::seconds kRequestLimit{15};

inline const Sentinel errEmptyConfig{"remote service sent no configuration"};
// The address would send the installation id and reports in the clear.
inline const Sentinel errInsecureServiceAddress{"remote service address must use https"};

// The address helpers of the one HTTP client: redactUrl for logs and error texts, the host part
// and the loopback test.
using net::isLoopbackHost;
using net::redactUrl;
using net::urlHost;

// Without leading and trailing blanks.
std::string trimBlanks(std::string_view v);
// Trims blanks and every trailing "/".
std::string trimBaseURL(std::string_view v);

// An address requests may go to: https, or http to a loopback host (127.0.0.0/8, ::1,
// localhost), which never leaves the computer.
Status checkServiceAddress(std::string_view url);

struct ClientOptions {
  // Extra certificate authorities (PEM file) trusted besides the system's; tests use their own.
  std::string caFile;
  std::chrono::milliseconds overallLimit = kRequestLimit;
};

class BackendClient {
 public:
  explicit BackendClient(std::string baseURL, ClientOptions opts = {});

  std::string baseURL() const;
  void setBaseURL(std::string url);
  // False while no address is set: then nothing is sent anywhere.
  bool configured() const { return !baseURL().empty(); }
  const ClientOptions& options() const { return opts_; }

  // POSTs `request` to base + path, bound to ctx and the overall limit. `reply` (may be null)
  // receives the decoded JSON of a 2xx reply other than 204.
  Status postJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json& request,
                  nlohmann::ordered_json* reply);

  // The signed configuration envelope text.
  Result<std::string> FetchConfig(const std::string& device, const std::string& run, const std::string& appVersion);
  // Delivers a run report within `limit`; the reply is not read.
  Status SendRun(const nlohmann::ordered_json& report, Duration limit);

 private:
  mutable std::mutex mu_;
  std::string base_;
  ClientOptions opts_;
};

// The base address at initialisation: the environment's override (trimmed); no address is built in,
// so without the override it is empty until the setting gives one.
std::string initialBaseURL(const std::function<const char*(const char*)>& getenv = nullptr);
// Replaces the default client's base address with a settings value, unless the environment
// variable is set (non-empty, untrimmed) or the trimmed value is empty.
void applyConfiguredBaseURL(BackendClient& client, std::string_view value,
                            const std::function<const char*(const char*)>& getenv = nullptr);

// "https://host[:port]/" of a service address: the update packages the updater accepts come from
// the configured service's own host. Empty for an empty address.
std::string servicePackagePrefix(std::string_view baseURL);

// Logs at DEBUG, once per process for each `what`, that it is skipped because no remote service
// is configured.
void logNoServiceOnce(std::string_view what);

// The process's client and run id, made on first use.
BackendClient& defaultBackendClient();
const std::string& processRunId();
// 16 lowercase hexadecimal digits from the random source (the time in nanoseconds without one).
std::string newSessionID();

// Random bytes as lowercase hexadecimal text; empty when the random source fails.
std::string randomHex(size_t bytes);

// Start-up step: applies the endpoint setting, starts the remote state, logs the address and the
// installation id.
void setupServerEndpoint();

}  // namespace tovrax::app
