// The monitor's session workspace in the temporary data folder: session folders with their owner
// files, the spool and view folder names, the folder of the record file dropped last, and the
// clean-up passes that remove what this process, crashed runs or ended instances left there.
//
// Several instances may share one data directory: nothing is removed on age or name alone while
// its owner may still run. An entry goes when it is this process's, when its owner is proven gone,
// or when it has no owner at all and is older than seven days. No pass runs, and no session folder
// is made, while the temporary data folder is not an absolute path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"
#include "platform/process_info.h"

namespace tovrax::workspace {

// Entries of the temporary data folder.
inline constexpr std::string_view kSpoolFolderName = "monitor-spool";
inline constexpr std::string_view kViewFolderName = "monitor-view";
// The owner file of session and spool folders (never part of an exported recording).
inline constexpr std::string_view kOwnerFileName = ".session-owner.json";
// Spool folders are named kSpoolPrefix + pid + kSpoolSequenceInfix + sequence number.
inline constexpr std::string_view kSpoolPrefix = "p-";
inline constexpr std::string_view kSpoolSequenceInfix = "-s-";
// Session folders: local time "2024-01-31_23-59-59", then "-p" and the pid, then "-n" on a clash.
inline constexpr size_t kSessionTimeLength = 19;
inline constexpr const char* kSessionTimeFormat = "%Y-%m-%d_%H-%M-%S";
inline constexpr std::chrono::seconds kStaleSessionAge{7 * 24 * 3600};

inline constexpr const char* kEmptySessionDirText = "session folder path is empty";
inline constexpr const char* kOutsideWorkspaceText = "folder is not in the temporary data folder";
inline constexpr const char* kTempDirNotAbsoluteText = "temporary data folder is not an absolute path";

struct SessionOwner {
  int64_t pid = 0;
  int64_t pidCreatedAtMilliSec = 0;  // the owner's start time; 0 when it could not be read
  std::string recordDir;             // the session folder the owned folder serves
  int64_t createdAt = 0;             // Unix seconds at writing
  // Which run of the pid owns it (start in clock ticks and the boot id); empty in files of
  // earlier versions, which are then judged by the pid alone. The wall-clock start above moves
  // when the clock is stepped and is never compared.
  std::string bootId;
  int64_t startTicks = 0;

  std::optional<platform::ProcessIdentity> identity() const {
    if (bootId.empty() || startTicks <= 0) return std::nullopt;
    return platform::ProcessIdentity{bootId, uint64_t(startTicks)};
  }

  static constexpr auto fields() {
    return std::tuple{
        rec::field("pid", &SessionOwner::pid),
        rec::field("pidCreatedAtMilliSec", &SessionOwner::pidCreatedAtMilliSec, {.omitEmpty = true}),
        rec::field("recordDir", &SessionOwner::recordDir, {.omitEmpty = true}),
        rec::field("createdAt", &SessionOwner::createdAt),
        rec::field("bootId", &SessionOwner::bootId, {.omitEmpty = true}),
        rec::field("startTicks", &SessionOwner::startTicks, {.omitEmpty = true}),
    };
  }
};

// The operating system's process table as the workspace asks it; tests put a fake in its place.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual int64_t currentPid() const = 0;
  // Whether a process with the pid runs; an error when the table cannot tell.
  virtual Result<bool> exists(int64_t pid) const = 0;
  // Its start time in milliseconds since the Unix epoch, none when unreadable (shown, not compared).
  virtual std::optional<int64_t> startTimeMs(int64_t pid) const = 0;
  // Which run of the pid it is, none when unreadable.
  virtual std::optional<platform::ProcessIdentity> identity(int64_t pid) const = 0;
};
ProcessTable& processTable();

// What the workspace reads from the rest of the program; tests replace it.
struct Environment {
  std::function<std::string()> tempDir;                          // the temporary data folder
  std::function<std::chrono::system_clock::time_point()> now;    // wall clock (names, owner files)
  const ProcessTable* processes = nullptr;                       // null: the operating system's
};
// Replaces the environment until the returned guard ends (tests).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment env);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  Environment saved_;
};

// The temporary data folder, and whether the workspace may touch it (it is absolute).
std::string tempDir();
bool tempDirUsable();
std::filesystem::path spoolFolder();
std::filesystem::path viewFolder();
int64_t currentPid();
std::chrono::system_clock::time_point now();

// This process's start time in milliseconds, 0 when it cannot be read.
int64_t currentProcessIdentity();
// Which run of its pid this process is, none when it cannot be read.
std::optional<platform::ProcessIdentity> currentProcessRun();
// True when the owner record names this very process.
bool isOwnedByThisProcessAlive(const SessionOwner& owner);
// True when the owner process still runs (a failed lookup counts as running).
bool isSameLiveProcessOwner(const SessionOwner& owner);

// Names.
bool parseSessionTime(std::string_view name);
bool isOwnSessionName(std::string_view name);
std::optional<int64_t> pidOfPath(const std::filesystem::path& path);
std::string spoolDirName(int64_t pid, uint64_t sequence);
// Lower-cased, lexically normal form for comparing folder paths.
std::string foldPath(const std::filesystem::path& p);

// Session folders and owner files.
Result<std::string> createSessionDir();
Status ensureSessionDir(const std::string& dir);
Status writeSessionOwner(const std::filesystem::path& dir);
Status writeSessionOwnerAt(const std::filesystem::path& dir, const std::string& recordDir);
std::optional<SessionOwner> readOwnerFile(const std::filesystem::path& dir);
inline std::optional<SessionOwner> readSessionOwner(const std::filesystem::path& dir) { return readOwnerFile(dir); }
Status ensureOwnerFile(const std::filesystem::path& dir);
// True when the folder is a session folder directly in the temporary data folder.
bool isWorkspaceSessionDir(const std::string& dir);

bool isOwnedByThisProcess(const std::filesystem::path& dir);
bool isSessionDirStale(const std::filesystem::path& dir, const std::string& currentSessionDir);

// Removal passes over one folder, one level deep.
void removeDeadOwnerDirs(const std::filesystem::path& folder);
void removeDeadOwnersFiles(const std::filesystem::path& folder);
void removeOwnSessionDirs(const std::filesystem::path& folder);
int removeOwnLooseFiles(const std::filesystem::path& folder);
// Removes the spool or view folder when it is empty; any other folder is left alone.
void removeDirIfEmpty(const std::filesystem::path& folder);
void removeEmptyTempDir();
void removeOrphanRecordDirs(const std::string& currentSessionDir);

// Start-up clean-up; `cleanupConsoleLogs` is the console's own pass (it keeps nothing).
void cleanupStaleSessions(const std::function<void()>& cleanupConsoleLogs);
// After the window has closed: everything this process owns in the workspace.
void cleanupStaleSessionsEarly(const std::function<bool(std::string_view)>& isConsoleLogFileName);
// Takes over the session folder of a dropped record file unless another running instance owns it.
void adoptDroppedSessionFile(const std::string& folder);

// The folder of the record file dropped last ("" until a drop).
void setDroppedViewDir(const std::string& dir);
std::string droppedViewDir();

}  // namespace tovrax::workspace
