#include "app/remote_state.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>

#include "app/entry.h"
#include "app/installation_id.h"
#include "app/logging.h"
#include "app/paths.h"
#include "app/usage.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

// The whole text as a signed decimal 64-bit number (an optional sign, then digits only).
enum class Parse { ok, bad, range };
Parse parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return Parse::bad;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty()) return Parse::bad;
  for (char c : digits)
    if (c < '0' || c > '9') return Parse::bad;
  std::string t = (neg ? "-" : "") + std::string(digits);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = neg ? INT64_MIN : INT64_MAX;
    return Parse::range;
  }
  return (ec == std::errc() && p == t.data() + t.size()) ? Parse::ok : Parse::bad;
}

std::string trimmed(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  return std::string(v.substr(b, e - b));
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int64_t systemUnixNow() { return int64_t(std::time(nullptr)); }

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  int64_t x = 0, y = 0;
  if (parseInt64(a, x) == Parse::ok && parseInt64(b, y) == Parse::ok) return x < y ? -1 : (x > y ? 1 : 0);
  auto pa = splitDots(a), pb = splitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t u = 0, v = 0;
    if (i < pa.size() && parseInt64(trimmed(pa[i]), u) == Parse::bad) u = 0;
    if (i < pb.size() && parseInt64(trimmed(pb[i]), v) == Parse::bad) v = 0;
    if (u != v) return u < v ? -1 : 1;
  }
  return 0;
}

const std::string& stateDir() {
  static const std::string dir = [] {
    auto pd = productDir();
    if (!pd) return std::string(".");
    (void)ensureDir(*pd, kPrivateDirMode);
    return *pd;
  }();
  return dir;
}

std::optional<std::string> readWholeFileForJson(const std::string& path) {
  auto t = readTextFile(path, kMaxStateFileBytes);
  if (!t) return std::nullopt;
  return std::move(*t);
}

Status writeJSONFileAtomic(const std::string& path, const Json& value) {
  std::string text;
  try {
    text = json::dumps(value);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // Temporary name in the same folder, 0600, fsync, rename, fsync of the folder.
  return writeFileAtomic(path, std::string_view(text), 0600);
}

std::string QueuedRun::run() const {
  if (!report.is_object()) return "";
  auto it = report.find("run");
  return it != report.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string StateFiles::configStatePath() const { return joinPath(dir_, kConfigStateFileName); }
std::string StateFiles::queuedRunPath() const { return joinPath(dir_, kQueuedRunFileName); }

ConfigState StateFiles::readConfigState() {
  ConfigState s;
  if (!readJSONFile(configStatePath(), s)) return ConfigState{};
  return s;
}

std::optional<ConfigState> StateFiles::loadConfigState() {
  std::lock_guard lk(stateMu_);
  ConfigState s = readConfigState();
  if (s.config.empty()) return std::nullopt;
  return s;
}

Status StateFiles::updateConfigState(const std::function<void(ConfigState&)>& change) {
  std::lock_guard lk(stateMu_);
  ConfigState s = readConfigState();
  change(s);
  return writeJSONFileAtomic(configStatePath(), json::encode(s));
}

Status StateFiles::queueRun(const Json& report, int64_t nowUnix) {
  std::lock_guard lk(queueMu_);
  QueuedRun q{nowUnix, report};
  return writeJSONFileAtomic(queuedRunPath(), json::encode(q));
}

std::optional<QueuedRun> StateFiles::loadQueuedRun() {
  std::lock_guard lk(queueMu_);
  QueuedRun q;
  if (!readJSONFile(queuedRunPath(), q) || !q.report.is_object() || q.run().empty()) return std::nullopt;
  return q;
}

bool StateFiles::deleteQueuedRunIf(const QueuedRun& sent) {
  std::lock_guard lk(queueMu_);
  QueuedRun now;
  if (!readJSONFile(queuedRunPath(), now)) return false;
  // A report queued while this one was on its way replaced it: that one must stay.
  if (now.run() != sent.run() || now.savedAt != sent.savedAt) return false;
  std::error_code ec;
  std::filesystem::remove(queuedRunPath(), ec);
  return !ec;
}

// The process-wide objects below are never destroyed: the first refresh may still run on its
// worker while the process exits.
StateFiles& stateFiles() {
  static StateFiles* files = new StateFiles(stateDir());
  return *files;
}

RemoteState::RemoteState(RemoteDeps deps) : d_(std::move(deps)) {
  if (!d_.unixNow) d_.unixNow = systemUnixNow;
  if (!d_.keys) d_.keys = [] () -> const KeyMap& { return publicKeys(); };
  if (d_.runId.empty()) d_.runId = processRunId();
}

RemoteState::~RemoteState() {
  // The process's own state may still be in its first refresh at exit; it must not hold exit up.
  if (first_.joinable()) first_.detach();
}

void RemoteState::setAppVersion(std::string v) {
  std::unique_lock lk(mu_);
  appVersion_ = std::move(v);
}

void RemoteState::StartBackgroundRefresh(std::string appVersion) {
  setAppVersion(std::move(appVersion));
  // Without a service a configuration cached by an earlier run is not used either: the state
  // keeps its built-in defaults.
  if (d_.client->configured()) loadCachedState();
  first_ = std::thread([this] {
    recoverAndLog("remoteRefresh", [this] { requestRefresh(false); });
    markFirstRefreshDone();
  });
}

void RemoteState::joinBackground() {
  if (first_.joinable()) first_.join();
}

void RemoteState::markFirstRefreshDone() {
  {
    std::lock_guard lk(firstMu_);
    firstDone_ = true;
  }
  firstCv_.notify_all();
}

bool RemoteState::waitFirstRefresh(std::chrono::milliseconds d) const {
  std::unique_lock lk(firstMu_);
  return firstCv_.wait_for(lk, d, [this] { return firstDone_; });
}

void RemoteState::loadCachedState() {
  auto st = d_.files->loadConfigState();
  if (!st) return;
  auto cfg = parseRemoteConfig(st->config);
  if (!cfg) return;
  std::unique_lock lk(mu_);
  newestIssuedAt_ = std::max(newestIssuedAt_, cfg->iat);
  config_ = std::move(*cfg);
  fetchedAt_ = st->fetchedAt;
}

Result<RemoteConfig> RemoteState::parseRemoteConfig(std::string_view text) const {
  Bytes payload = TRY(openSignedPayload(text, d_.keys(), newestIssuedAt(), d_.unixNow()));
  std::string_view body(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto j = json::parse(body);
  if (!j || !j->is_object()) return fail(errMalformedPayload);
  RemoteConfig cfg;
  if (!json::decodeInto(*j, cfg)) return fail(errMalformedPayload);
  // A signed payload that carries an id is some other record, not a configuration.
  if (auto it = j->find("id"); it != j->end() && !it->is_null()) return fail(errMalformedPayload);
  return cfg;
}

int64_t RemoteState::newestIssuedAt() const {
  std::shared_lock lk(mu_);
  return newestIssuedAt_;
}
std::string RemoteState::appVersion() const {
  std::shared_lock lk(mu_);
  return appVersion_;
}
std::string RemoteState::runId() const { return d_.runId; }

int64_t RemoteState::trustedNowLocked() const { return std::max(newestIssuedAt_, d_.unixNow()); }

UpdateInfoResult RemoteState::UpdateInfo() const {
  std::shared_lock lk(mu_);
  if (!config_) return {};
  return {*config_, (trustedNowLocked() - config_->iat) > kStaleAfterSeconds, true};
}

bool RemoteState::requestRefresh(bool force) {
  auto deadline = std::chrono::steady_clock::now() + d_.waitLimit;
  while (true) {
    std::unique_lock flight(flightMu_);
    if (!inFlight_) {
      auto call = std::make_shared<Call>();
      call->force = force;
      inFlight_ = call;
      flight.unlock();
      return runRefresh(call);
    }
    auto call = inFlight_;
    flight.unlock();
    std::unique_lock lk(call->mu);
    if (!call->cv.wait_until(lk, deadline, [&] { return call->done; })) {
      logProcess(log::Level::warn, "gave up waiting for the configuration refresh",
                 {{"wait", std::to_string(d_.waitLimit.count() / 1000) + "s"}});
      return false;
    }
    if (!call->force && force) continue;
    return call->ok;
  }
}

bool RemoteState::runRefresh(const std::shared_ptr<Call>& call) {
  bool ok = false;
  struct Finish {
    RemoteState* self;
    const std::shared_ptr<Call>& call;
    bool& ok;
    ~Finish() {
      {
        std::lock_guard lk(self->flightMu_);
        self->inFlight_.reset();
      }
      {
        std::lock_guard lk(call->mu);
        call->ok = ok;
        call->done = true;
      }
      call->cv.notify_all();
    }
  } finish{this, call, ok};
  ok = refreshCycle();
  return ok;
}

bool RemoteState::refreshCycle() {
  bool ok = fetchRemoteConfig();
  if (d_.flushQueuedRuns) d_.flushQueuedRuns();
  return ok;
}

bool RemoteState::fetchRemoteConfig() {
  if (!d_.client->configured()) {
    logNoServiceOnce("remote configuration");
    return false;
  }
  std::string version = appVersion();
  std::string device = d_.installationId ? d_.installationId() : std::string();
  auto text = d_.client->FetchConfig(device, d_.runId, version);
  if (!text) {
    logProcess(log::Level::warn, "cannot fetch the remote configuration",
               {{"error", text.error()}, {"base", redactUrl(d_.client->baseURL())}});
    return false;
  }
  auto cfg = parseRemoteConfig(*text);
  if (!cfg) {
    logProcess(log::Level::error, "remote configuration refused", {{"error", cfg.error()}});
    return false;
  }
  int64_t fetchedAt = 0;
  {
    std::unique_lock lk(mu_);
    if (config_ && cfg->iat < config_->iat) {
      int64_t current = config_->iat;
      lk.unlock();
      logProcess(log::Level::warn, "remote configuration older than the one held",
                 {{"iat", cfg->iat}, {"current", current}});
      return false;
    }
    newestIssuedAt_ = std::max(newestIssuedAt_, cfg->iat);
    config_ = std::move(*cfg);
    fetchedAt = fetchedAt_ = trustedNowLocked();
  }
  (void)d_.files->updateConfigState([&](ConfigState& s) {
    s.config = *text;
    s.fetchedAt = fetchedAt;
  });
  return true;
}

RemoteState& remoteState() {
  static RemoteState* state = new RemoteState([] {
    RemoteDeps d;
    d.client = &defaultBackendClient();
    d.files = &stateFiles();
    d.installationId = [] { return InstallationID(); };
    d.flushQueuedRuns = [] { defaultRunReporter().flushQueuedRuns(); };
    return d;
  }());
  return *state;
}

}  // namespace tovrax::app
