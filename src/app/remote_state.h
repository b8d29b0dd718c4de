// The remote state: the newest verified remote configuration in memory and in a state file,
// one shared refresh at a time, the queued run report file, and the version comparison.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/remote_client.h"
#include "app/signed_payload.h"
#include "base/json.h"
#include "base/record.h"

namespace tovrax::app {

struct RemoteConfig {
  std::string latest, min, url, notes, notesEn, winUrl, winSha256, macUrl, macSha256;
  int64_t iat = 0;
  static constexpr auto fields() {
    return std::tuple{
        rec::field("latest", &RemoteConfig::latest),       rec::field("min", &RemoteConfig::min),
        rec::field("url", &RemoteConfig::url),             rec::field("notes", &RemoteConfig::notes),
        rec::field("notesEn", &RemoteConfig::notesEn),     rec::field("winUrl", &RemoteConfig::winUrl),
        rec::field("winSha256", &RemoteConfig::winSha256), rec::field("macUrl", &RemoteConfig::macUrl),
        rec::field("macSha256", &RemoteConfig::macSha256), rec::field("iat", &RemoteConfig::iat),
    };
  }
};

struct ConfigState {
  std::string config;
  int64_t fetchedAt = 0;
  std::string device;
  static constexpr auto fields() {
    return std::tuple{
        rec::field("config", &ConfigState::config),
        rec::field("fetchedAt", &ConfigState::fetchedAt),
        rec::field("device", &ConfigState::device, {.omitEmpty = true}),
    };
  }
};

struct QueuedRun {
  int64_t savedAt = 0;
  Json report;  // a RunReport
  static constexpr auto fields() {
    return std::tuple{rec::field("savedAt", &QueuedRun::savedAt), rec::field("report", &QueuedRun::report)};
  }
  std::string run() const;
};

inline constexpr std::string_view kConfigStateFileName = "remote_state.json";
inline constexpr std::string_view kQueuedRunFileName = "queued_run.json";
inline constexpr int64_t kStaleAfterSeconds = 259200;
inline constexpr std::chrono::seconds kRefreshWaitLimit{40};
inline constexpr size_t kMaxStateFileBytes = 4 << 20;

// -1, 0 or 1: whole numbers compare as numbers, anything else by dotted parts.
int compareVersions(std::string_view a, std::string_view b);

// `~/tovrax`, created (0700); "." when the home folder is unknown.
const std::string& stateDir();

// Writes JSON to a temporary name in the same folder (0600), syncs it and renames it over path.
Status writeJSONFileAtomic(const std::string& path, const Json& value);
std::optional<std::string> readWholeFileForJson(const std::string& path);
// Reads and decodes a JSON file; false on any failure.
template <class T>
bool readJSONFile(const std::string& path, T& out);

// The two state files of the remote service in one folder.
class StateFiles {
 public:
  explicit StateFiles(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }
  std::string configStatePath() const;
  std::string queuedRunPath() const;

  ConfigState readConfigState();  // without the lock
  std::optional<ConfigState> loadConfigState();
  // Read, change, write back, all under the state-file lock.
  Status updateConfigState(const std::function<void(ConfigState&)>& change);
  std::mutex& stateFileLock() { return stateMu_; }

  // The queue holds one report; a later one replaces it. Every queue operation takes one lock.
  Status queueRun(const Json& report, int64_t nowUnix);
  std::optional<QueuedRun> loadQueuedRun();
  // Deletes the queued report only while the file still holds `sent` (same run and time).
  bool deleteQueuedRunIf(const QueuedRun& sent);

 private:
  std::string dir_;
  std::mutex stateMu_;
  std::mutex queueMu_;
};

StateFiles& stateFiles();

struct RemoteDeps {
  BackendClient* client = nullptr;
  StateFiles* files = nullptr;
  std::function<const KeyMap&()> keys;              // root keys
  std::function<int64_t()> unixNow;                 // the computer's clock
  std::function<std::string()> installationId;
  std::function<void()> flushQueuedRuns;            // after every fetch
  std::chrono::milliseconds waitLimit = kRefreshWaitLimit;
  std::string runId;
};

struct UpdateInfoResult {
  RemoteConfig config;
  bool stale = false;
  bool loaded = false;
};

class RemoteState {
 public:
  explicit RemoteState(RemoteDeps deps);
  ~RemoteState();

  // Sets the version, adopts the cached configuration, starts the first refresh in the background.
  void StartBackgroundRefresh(std::string appVersion);
  void setAppVersion(std::string v);
  void loadCachedState();
  // True when the refresh this caller waited for stored a configuration.
  bool requestRefresh(bool force);
  bool RefreshNow() { return requestRefresh(true); }
  UpdateInfoResult UpdateInfo() const;
  // Waits up to d for the end of the first refresh attempt; true when it has ended.
  bool waitFirstRefresh(std::chrono::milliseconds d) const;
  void markFirstRefreshDone();

  int64_t newestIssuedAt() const;
  std::string appVersion() const;
  std::string runId() const;
  BackendClient& client() const { return *d_.client; }

  Result<RemoteConfig> parseRemoteConfig(std::string_view text) const;
  // Joins the first background refresh (tests; shutdown).
  void joinBackground();

 private:
  struct Call {
    bool force = false;
    bool ok = false;
    bool done = false;
    std::mutex mu;
    std::condition_variable cv;
  };
  bool runRefresh(const std::shared_ptr<Call>& call);
  bool refreshCycle();
  bool fetchRemoteConfig();
  int64_t trustedNowLocked() const;

  RemoteDeps d_;
  mutable std::shared_mutex mu_;
  std::string appVersion_;
  std::optional<RemoteConfig> config_;
  int64_t fetchedAt_ = 0;
  int64_t newestIssuedAt_ = 0;

  std::mutex flightMu_;
  std::shared_ptr<Call> inFlight_;

  mutable std::mutex firstMu_;
  mutable std::condition_variable firstCv_;
  bool firstDone_ = false;
  std::thread first_;
};

// The process's remote state over the default client and state folder.
RemoteState& remoteState();

template <class T>
bool readJSONFile(const std::string& path, T& out) {
  auto text = readWholeFileForJson(path);
  if (!text) return false;
  auto j = json::parse(*text);
  if (!j) return false;
  T v{};
  if (!json::decodeInto(*j, v)) return false;
  out = std::move(v);
  return true;
}

}  // namespace tovrax::app
