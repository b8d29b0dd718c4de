/*
 * Creates session folders named by time and pid, marks them with owner files, and deletes
 * workspace entries that belong to this process or to nobody still running. A clean-up pass lists
 * one folder, decides entry by entry from the owner file or the pid in the name, falls back on age
 * when neither exists, and deletes through removeLogged, which refuses paths outside the
 * workspace. The folder, clock and process table come from one shared environment behind a mutex,
 * and the last dropped folder has its own. Owner files must be written before a pass of another
 * instance can tell whose folder it sees.
 */
#include "workspace/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "app/datadirs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/process_info.h"
#include "workspace/owners.h"

namespace tovrax::workspace {

namespace fs = std::filesystem;

namespace {

// Holds no state; processTable() hands out one static instance of it when the environment names no
// other table.
class SystemProcessTable : public ProcessTable {
 public:
  int64_t currentPid() const override { return platform::currentPid(); }
  Result<bool> exists(int64_t pid) const override { return platform::processExists(pid); }
  std::optional<int64_t> startTimeMs(int64_t pid) const override { return platform::processStartTimeMs(pid); }
  std::optional<platform::ProcessIdentity> identity(int64_t pid) const override {
    return platform::processIdentity(pid);
  }
};

// Guards env, which ScopedEnvironment swaps while other threads may be reading it.
std::mutex envMu;
Environment env;

// Returns a copy so the lock is released before a caller runs one of the functions in it. Run
// under the lock, a replacement function that itself asked for tempDir() or now() would lock the
// same non-recursive mutex twice.
Environment current() {
  std::lock_guard lock(envMu);
  return env;
}

std::mutex droppedMu;
std::string droppedDir;

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values,
// which bytes of non-ASCII names are where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A link to a folder is not a folder here, so the passes neither read an owner file through it nor
// judge its target.
bool isDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// A link to a folder is not a file either, so the passes skip it altogether. A dangling link does
// count as a file, because is_directory is false for it.
bool isFile(const fs::directory_entry& e) {
  std::error_code ec;
  return !e.is_directory(ec);
}

// The folder's entries, or none when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> listFolder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // Entries are gathered before any is handled, since callers delete them and it is unspecified
  // whether a running iteration notices that. An error midway ends the list with what was read so
  // far.
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// Passes only ever work inside an absolute temporary data folder.
bool insideWorkspace(const fs::path& p) {
  // Compares normalised text, so ".." cannot lead out: with root "/t/data", "/t/data/../x" becomes
  // "/t/x" and fails. The "/" required after the root keeps out the sibling "/t/data2", and the
  // longer length keeps out the root itself.
  if (!tempDirUsable()) return false;
  std::string root = foldPath(tempDir());
  std::string path = foldPath(p);
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// True means the path is gone, which includes one that was already missing, as remove_all does not
// treat that as an error. `key` is only the field name used in the log line.
bool removeLogged(const fs::path& p, const char* key = "path") {
  if (!insideWorkspace(p)) return false;
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    log::warn("remove workspace entry failed", {{key, p.string()}, {"error", ec.message()}});
    return false;
  }
  return true;
}

// Gives -1 when one of the n characters is not a digit. It does not check the length, so the
// caller must ensure at + n lies within s, as parseSessionTime does first.
int digitsAt(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Describes this process as owner. `recordDir` is stored as given and may differ from the folder
// the record is written to.
SessionOwner ownerRecord(const std::string& recordDir) {
  SessionOwner o;
  o.pid = currentPid();
  o.pidCreatedAtMilliSec = currentProcessIdentity();
  // When the run cannot be read both fields keep their defaults; identity() then gives none and
  // the owner is judged by its pid alone.
  if (auto run = currentProcessRun()) {
    o.bootId = run->bootId;
    o.startTicks = int64_t(run->startTicks);
  }
  o.recordDir = recordDir;
  o.createdAt = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return o;
}

Status writeOwner(const fs::path& dir, const SessionOwner& o) {
  // Encoding comes first, so a record that cannot be encoded leaves an existing owner file
  // untouched.
  auto text = json::tryEncode(o);
  if (!text) return fail(wrap("encode owner file", text.error()));
  return writeFileAtomic(dir / kOwnerFileName, json::dumps(*text), 0600);
}

}  // namespace

ProcessTable& processTable() {
  static SystemProcessTable system;
  auto e = current();
  // The environment keeps a const pointer while this returns a plain reference; the cast changes
  // nothing for callers because the table's queries are all const. The pointer is not owned, so a
  // replacement table must outlive its use.
  return e.processes ? const_cast<ProcessTable&>(*e.processes) : system;
}

// Saves and replaces under one lock. Nested guards must end in reverse order, because each puts
// back the environment it found.
ScopedEnvironment::ScopedEnvironment(Environment e) {
  std::lock_guard lock(envMu);
  saved_ = env;
  env = std::move(e);
}

ScopedEnvironment::~ScopedEnvironment() {
  std::lock_guard lock(envMu);
  env = saved_;
}

std::string tempDir() {
  auto e = current();
  return e.tempDir ? e.tempDir() : app::tempDataDir();
}

bool tempDirUsable() {
  std::string t = tempDir();
  return !t.empty() && t[0] == '/';
}

fs::path spoolFolder() { return fs::path(tempDir()) / kSpoolFolderName; }
fs::path viewFolder() { return fs::path(tempDir()) / kViewFolderName; }
int64_t currentPid() { return processTable().currentPid(); }

std::chrono::system_clock::time_point now() {
  auto e = current();
  return e.now ? e.now() : std::chrono::system_clock::now();
}

int64_t currentProcessIdentity() { return processTable().startTimeMs(currentPid()).value_or(0); }

std::optional<platform::ProcessIdentity> currentProcessRun() { return processTable().identity(currentPid()); }

// The pid alone is not enough, since pids are reused: a file left by pid 812 before a reboot
// carries another boot id and is not ours, even if we now run as 812. When either side's run is
// unknown, the matching pid decides.
bool isOwnedByThisProcessAlive(const SessionOwner& owner) {
  if (owner.pid != currentPid()) return false;
  auto theirs = owner.identity();
  if (!theirs) return true;
  auto mine = currentProcessRun();
  return !mine || *mine == *theirs;
}

bool isSameLiveProcessOwner(const SessionOwner& owner) { return isSameLiveProcess(owner.pid, owner.identity()); }

// Checks only the first 19 characters, so "2024-01-31_23-59-59-p812-1" passes as well. The length
// test must come first because the fixed positions below are read unchecked.
bool parseSessionTime(std::string_view name) {
  if (name.size() < kSessionTimeLength) return false;
  std::string_view s = name.substr(0, kSessionTimeLength);
  // 2024-01-31_23-59-59
  if (s[4] != '-' || s[7] != '-' || s[10] != '_' || s[13] != '-' || s[16] != '-') return false;
  int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  int h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  // The -1 of digitsAt fails these ranges too, so non-digits need no test of their own. The month
  // has to be checked before it indexes the table of days.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets a 29th only in leap years: 2024-02-29 passes, 2023-02-29 and 1900-02-29 do not.
  int maxDay = days[mo - 1] + (mo == 2 && leap ? 1 : 0);
  return d <= maxDay;
}

// Goes by the pid alone, as a name does not say which run of that pid made it.
bool isOwnSessionName(std::string_view name) {
  auto pid = parseSessionPid(name);
  return pid && *pid == currentPid();
}

std::optional<int64_t> pidOfPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  std::string last = clean.filename().string();
  // A trailing slash survives normalisation and leaves the filename empty: for "/t/a-p12/" the
  // parent "/t/a-p12" supplies the name, giving 12.
  if (last.empty()) last = clean.parent_path().filename().string();
  return parseSessionPid(last);
}

// Pid 812 and sequence 3 give "p-812-s-3". parseSessionPid finds no "-p" in such a name, so
// removeOwnSessionDirs matches the prefix instead.
std::string spoolDirName(int64_t pid, uint64_t sequence) {
  return std::string(kSpoolPrefix) + std::to_string(pid) + std::string(kSpoolSequenceInfix) + std::to_string(sequence);
}

// "/T/A/./b/../" becomes "/t/a"; the lone "/" of the root folder is kept.
std::string foldPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return lower(s);
}

// Claims a name with mkdir, which fails if the name exists, so two callers cannot both get the
// same folder. The time is read once, before the loop; a clash only adds a number: "...-p812",
// then "...-p812-1", "...-p812-2".
Result<std::string> createSessionDir() {
  if (!tempDirUsable()) return fail(std::string(kTempDirNotAbsoluteText) + ": " + tempDir());
  fs::path root = tempDir();
  TRY(ensureDir(root, 0755));
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, kSessionTimeFormat, &tm);
  std::string base = std::string(stamp) + "-p" + std::to_string(currentPid());
  for (uint64_t attempt = 0;; ++attempt) {
    fs::path dir = root / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Only a taken name is worth another attempt; retrying other errors, such as a full disk,
      // could loop without end.
      if (errno == EEXIST) continue;
      return fail(sysError("create session folder " + dir.string(), errno));
    }
    if (auto st = writeSessionOwner(dir); !st) {
      // Without its owner file the folder could be judged by age only, so it is taken away again
      // and the caller gets the write error.
      std::error_code ec;
      fs::remove_all(dir, ec);
      return fail(st.error());
    }
    return dir.string();
  }
}

Status ensureSessionDir(const std::string& dir) {
  if (dir.empty()) return fail(kEmptySessionDirText);
  // Folders are only ever made inside the workspace.
  if (!insideWorkspace(dir)) return fail(std::string(kOutsideWorkspaceText) + ": " + dir);
  TRY(ensureDir(dir, 0755));
  // Only folders with a session-time name are marked; for others inside the workspace, making the
  // folder is enough.
  if (parseSessionTime(fs::path(dir).lexically_normal().filename().string())) return ensureOwnerFile(dir);
  return ok();
}

Status writeSessionOwner(const fs::path& dir) { return writeOwner(dir, ownerRecord(dir.string())); }

// Marks `dir` as owned by this process while the record names the session folder it serves, so the
// two paths may differ.
Status writeSessionOwnerAt(const fs::path& dir, const std::string& recordDir) {
  SessionOwner o = ownerRecord(recordDir);
  TRY(ensureDir(dir, 0755));
  return writeOwner(dir, o);
}

// None covers a file that is missing, unreadable, undecodable or without a pid (0 is the field's
// default). Callers then fall back on the name or the age.
std::optional<SessionOwner> readOwnerFile(const fs::path& dir) {
  auto text = readTextFile(dir / kOwnerFileName, 64 * 1024);
  if (!text) return std::nullopt;
  auto o = json::decodeText<SessionOwner>(*text);
  if (!o || o->pid == 0) return std::nullopt;
  return *o;
}

// Looks only at whether the file exists. An owner file already there, even another process's, is
// left as it is.
Status ensureOwnerFile(const fs::path& dir) {
  struct stat st{};
  if (::stat((dir / kOwnerFileName).c_str(), &st) == 0) return ok();
  return writeSessionOwner(dir);
}

bool isWorkspaceSessionDir(const std::string& dir) {
  if (dir.empty() || !tempDirUsable()) return false;
  fs::path clean = fs::path(dir).lexically_normal();
  if (clean.filename().empty()) clean = clean.parent_path();
  // The parent must equal the temporary data folder, so a session-like name one level deeper is
  // refused.
  return parseSessionTime(clean.filename().string()) && foldPath(clean.parent_path()) == foldPath(tempDir());
}

// A readable owner file decides by itself; the pid in the name counts only when there is none.
bool isOwnedByThisProcess(const fs::path& dir) {
  if (auto o = readSessionOwner(dir)) return isOwnedByThisProcessAlive(*o);
  auto pid = pidOfPath(dir);
  return pid && *pid == currentPid();
}

// The order matters: the current and the dropped folder are kept whatever their owner or age.
// After that an owner outranks age, so a month-old folder with a running owner stays and a
// minute-old one whose owner ended goes.
bool isSessionDirStale(const fs::path& dir, const std::string& currentSessionDir) {
  std::string path = foldPath(dir);
  if (!currentSessionDir.empty() && foldPath(currentSessionDir) == path) return false;
  std::string dropped = droppedViewDir();
  if (!dropped.empty() && foldPath(dropped) == path) return false;
  if (auto o = readSessionOwner(dir)) return !isSameLiveProcessOwner(*o);
  return fileAge(dir, kStaleSessionAge);
}

void removeDeadOwnerDirs(const fs::path& folder) {
  if (!insideWorkspace(folder)) return;
  auto entries = listFolder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!isDir(e)) continue;
    bool stale = false;
    if (auto o = readOwnerFile(e.path())) stale = !isSameLiveProcessOwner(*o);
    else stale = fileAge(e.path(), kStaleSessionAge);
    if (stale) removeLogged(e.path());
  }
  removeDirIfEmpty(folder);
}

void removeDeadOwnersFiles(const fs::path& folder) {
  if (!insideWorkspace(folder)) return;
  auto entries = listFolder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!isFile(e)) continue;
    bool stale = false;
    // A file name carries no boot id or start time, so any running process with that pid keeps the
    // file.
    if (auto pid = parseSessionPid(e.path().filename().string())) stale = !isSameLiveProcess(*pid);
    else stale = fileAge(e.path(), kStaleSessionAge);
    if (stale) removeLogged(e.path());
  }
  removeDirIfEmpty(folder);
}

void removeOwnSessionDirs(const fs::path& folder) {
  if (!insideWorkspace(folder)) return;
  auto entries = listFolder(folder);
  if (!entries) return;
  // The infix closes the number: for pid 81 the prefix is "p-81-s-", which does not match
  // "p-812-s-1".
  std::string prefix = std::string(kSpoolPrefix) + std::to_string(currentPid()) + std::string(kSpoolSequenceInfix);
  for (const auto& e : *entries) {
    if (!isDir(e)) continue;
    bool mine = false;
    if (auto o = readOwnerFile(e.path())) mine = isOwnedByThisProcessAlive(*o);
    else mine = e.path().filename().string().starts_with(prefix);
    if (mine) removeLogged(e.path());
  }
  removeDirIfEmpty(folder);
}

int removeOwnLooseFiles(const fs::path& folder) {
  if (!insideWorkspace(folder)) return 0;
  auto entries = listFolder(folder);
  if (!entries) return 0;
  int n = 0;
  // The deletion is tested last, so it runs only for this process's files and only successful ones
  // are counted.
  for (const auto& e : *entries)
    if (isFile(e) && isOwnSessionName(e.path().filename().string()) && removeLogged(e.path())) ++n;
  removeDirIfEmpty(folder);
  return n;
}

void removeDirIfEmpty(const fs::path& folder) {
  if (!insideWorkspace(folder)) return;
  fs::path clean = folder.lexically_normal();
  if (clean.filename().empty()) clean = clean.parent_path();
  std::string last = clean.filename().string();
  // The passes call this for whatever folder they were given; this test limits the deletion to the
  // two known names.
  if (last != kSpoolFolderName && last != kViewFolderName) return;
  auto entries = listFolder(clean);
  if (!entries || !entries->empty()) return;
  std::error_code ec;
  // fs::remove refuses a folder that is not empty, so an entry another instance adds after the
  // listing survives. That failure is expected and not logged.
  fs::remove(clean, ec);
}

// The temporary data folder itself stays; only its spool and view folders may go.
void removeEmptyTempDir() {
  if (!tempDirUsable()) return;
  removeDirIfEmpty(spoolFolder());
  removeDirIfEmpty(viewFolder());
}

void removeOrphanRecordDirs(const std::string& currentSessionDir) {
  if (!tempDirUsable()) return;
  auto entries = listFolder(tempDir());
  if (!entries) return;
  std::vector<std::string> keep;
  for (const std::string& k : {currentSessionDir, droppedViewDir()})
    if (!k.empty()) keep.push_back(lower(fs::path(k).lexically_normal().filename().string()));
  int removed = 0;
  for (const auto& e : *entries) {
    std::string name = e.path().filename().string();
    if (!isDir(e) || !parseSessionTime(name)) continue;
    // Compares bare names in lower case, before the owner file is read or the age is looked up.
    if (std::find(keep.begin(), keep.end(), lower(name)) != keep.end()) continue;
    if (isSessionDirStale(e.path(), currentSessionDir) && removeLogged(e.path(), "dir")) ++removed;
  }
  if (removed > 0)
    log::info("removed stale monitor sessions",
              {{"count", removed}, {"keep", fs::path(currentSessionDir).lexically_normal().filename().string()}});
}

void cleanupStaleSessions(const std::function<void()>& cleanupConsoleLogs) {
  if (!tempDirUsable()) return;
  removeDeadOwnerDirs(spoolFolder());
  removeDeadOwnersFiles(viewFolder());
  if (cleanupConsoleLogs) cleanupConsoleLogs();
  if (auto entries = listFolder(tempDir())) {
    int removed = 0;
    for (const auto& e : *entries) {
      if (!isDir(e) || !parseSessionTime(e.path().filename().string())) continue;
      // The empty text means there is no current session to spare; the dropped folder and folders
      // with a running owner are still kept.
      if (isSessionDirStale(e.path(), "") && removeLogged(e.path(), "dir")) ++removed;
    }
    if (removed > 0) log::info("removed stale monitor sessions", {{"count", removed}});
  }
  removeEmptyTempDir();
}

// Removes by ownership, not by age. A session folder taken over by adoptDroppedSessionFile names
// this process as owner and therefore goes too.
void cleanupStaleSessionsEarly(const std::function<bool(std::string_view)>& isConsoleLogFileName) {
  if (!tempDirUsable()) return;
  removeOwnSessionDirs(spoolFolder());
  // The count starts here, so spool folders removed by the line above are not part of the logged
  // number.
  int n = removeOwnLooseFiles(viewFolder());
  if (auto entries = listFolder(tempDir())) {
    for (const auto& e : *entries) {
      std::string name = e.path().filename().string();
      bool mine = false;
      // Folders need a session-time name and this process as owner. Loose files need both the
      // console's approval of the name and this process's pid in it, so without the callback none
      // are removed.
      if (isDir(e)) mine = parseSessionTime(name) && isOwnedByThisProcess(e.path());
      else mine = isConsoleLogFileName && isConsoleLogFileName(name) && isOwnSessionName(name);
      if (mine && removeLogged(e.path())) ++n;
    }
  }
  if (n > 0) log::info("removed this run's monitor files", {{"count", n}});
  removeEmptyTempDir();
}

// Overwrites the owner file when the owner is gone, unknown or already this process. From then on
// other instances see a running owner and leave the folder alone.
void adoptDroppedSessionFile(const std::string& folder) {
  if (!isWorkspaceSessionDir(folder)) return;
  if (auto o = readSessionOwner(folder); o && isSameLiveProcessOwner(*o) && !isOwnedByThisProcessAlive(*o)) return;
  if (auto st = writeSessionOwner(fs::path(folder).lexically_normal()); !st)
    log::warn("adopt dropped session folder failed", {{"dir", folder}, {"error", st.error()}});
}

void setDroppedViewDir(const std::string& dir) {
  std::lock_guard lock(droppedMu);
  droppedDir = dir;
}

std::string droppedViewDir() {
  std::lock_guard lock(droppedMu);
  return droppedDir;
}

}  // namespace tovrax::workspace
