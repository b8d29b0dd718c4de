// The settings file `~/tovrax/config.yaml` and the process-wide store that holds its values and
// follows its changes on disk.
#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tovrax::app {

inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kDataDirKey = "data_dir";
inline constexpr std::string_view kBackupPathKey = "backup_path";
// The remote service's base address; empty (the default) means no remote service is used.
inline constexpr std::string_view kRemoteServiceUrlKey = "remote_service_url";
inline constexpr int64_t kSettingsVersion = 2;

// The settings file is small; anything bigger is not ours.
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// Names the host platform ("linux" here); set by loadSettings.
const std::string& platformName();

// A key store backed by one YAML file. Values set during the run win over the file for the rest
// of the run; the other keys follow the file each time it is read again. Thread-safe.
class SettingsStore {
 public:
  SettingsStore() = default;
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The file the store reads and writes: folder + "/" + name + "." + type.
  void configure(std::string folder, std::string name = "config", std::string type = "yaml");
  std::string path() const;

  // The value as text: a scalar's text, "" when absent, null or not a scalar.
  std::string getString(std::string_view key) const;
  // True when the key is present (an empty value counts as present).
  bool isSet(std::string_view key) const;
  // The raw value (a null node when absent), for type checks.
  YAML::Node get(std::string_view key) const;

  void set(std::string_view key, std::string_view value);
  void set(std::string_view key, int64_t value);

  // Reads the file into the store; on failure the file values are unchanged.
  Status readInConfig();
  // Parses YAML text as the file's values. On failure the store holds no file values.
  Status readFromText(std::string_view text);
  // Writes all values (file values overlaid by the values set) to the file, 0600, atomically.
  Status writeConfig();
  // The YAML text writeConfig writes.
  Result<std::string> render() const;

  // Follows the file: when it changes on disk the store reads it again. Idempotent.
  Status watch();
  void stopWatching();
  // Counts reloads done by the watcher (tests wait on it).
  uint64_t reloadCount() const { return reloads_.load(); }

  // Drops every value, stops watching.
  void reset();

 private:
  using Values = std::vector<std::pair<std::string, YAML::Node>>;  // in file order
  static const YAML::Node* find(const Values& v, std::string_view key);
  Values merged() const;  // caller holds mu_
  void watchLoop(int inotifyFd, int stopFd);

  mutable std::shared_mutex mu_;
  std::string folder_, name_ = "config", type_ = "yaml";
  Values file_;
  Values overrides_;

  std::mutex watchMu_;
  std::thread watcher_;
  int stopFd_ = -1;
  std::atomic<uint64_t> reloads_{0};
};

// The process-wide store.
SettingsStore& settings();

// True when the file at `path` is a valid settings file: "version" is the integer 2 and the
// data-directory key is present (a scalar; empty is fine). Reads the file into `store` as a
// side effect, so a rewrite keeps its other keys.
bool readSettingsVersion(SettingsStore& store, const std::string& path);

// Makes sure `<productDir>/config.yaml` exists and is valid; rewrites it otherwise, keeping the
// other keys of a readable old file and emptying the data-directory key.
Status ensureSettingsFile(SettingsStore& store, const std::string& productDir);

// Sets up `store` on `<productDir>/config.yaml`, ensures the file, reads it and watches it.
Status loadSettingsIn(SettingsStore& store, const std::string& productDir);
// The same for the process-wide store in `~/tovrax`.
Status loadSettings();

}  // namespace tovrax::app
