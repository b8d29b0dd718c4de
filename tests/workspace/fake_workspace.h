// A workspace for one test: its own temporary data folder, a wall clock the test sets, and a
// process table the test fills (this process, live and gone pids, start times).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "fakes/device/temp_dir.h"
#include "workspace/session.h"

namespace tovrax::workspace::testing {

class FakeProcessTable : public ProcessTable {
 public:
  static constexpr int64_t kSelf = 4242;
  static constexpr int64_t kSelfStart = 1700000000000;

  FakeProcessTable() { run(kSelf, kSelfStart); }
  int64_t currentPid() const override { return kSelf; }
  Result<bool> exists(int64_t pid) const override {
    std::lock_guard lock(mu_);
    if (failing_.count(pid)) return fail("process table unreadable");
    return running_.count(pid) > 0;
  }
  std::optional<int64_t> startTimeMs(int64_t pid) const override {
    std::lock_guard lock(mu_);
    auto it = running_.find(pid);
    if (it == running_.end() || it->second == 0) return std::nullopt;
    return it->second;
  }
  // The start doubles as the run's clock ticks, all in one boot.
  std::optional<platform::ProcessIdentity> identity(int64_t pid) const override {
    auto start = startTimeMs(pid);
    if (!start) return std::nullopt;
    return platform::ProcessIdentity{std::string(kBoot), uint64_t(*start)};
  }
  static constexpr std::string_view kBoot = "fake-boot";
  // A running process; start 0 means its start time cannot be read.
  void run(int64_t pid, int64_t start) {
    std::lock_guard lock(mu_);
    running_[pid] = start;
  }
  void failLookup(int64_t pid) {
    std::lock_guard lock(mu_);
    failing_[pid] = true;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, int64_t> running_;
  std::map<int64_t, bool> failing_;
};

class FakeWorkspace {
 public:
  FakeWorkspace()
      : temp_(dir_.path() + "/data/temp"),
        guard_(Environment{[this] { return temp_; }, [this] { return clock(); }, &processes}) {}

  std::string temp() const { return temp_; }
  void setTemp(std::string t) {
    std::lock_guard lock(mu_);
    temp_ = std::move(t);
  }
  std::filesystem::path root() const { return dir_.path(); }
  std::chrono::system_clock::time_point clock() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void setClock(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // A folder in the temporary data folder, with an owner file when an owner is given.
  std::filesystem::path folder(const std::string& rel, std::optional<SessionOwner> owner = std::nullopt) {
    std::filesystem::path p = std::filesystem::path(temp_) / rel;
    std::filesystem::create_directories(p);
    if (owner) (void)writeFileAtomic(p / kOwnerFileName, json::dumps(json::encode(*owner)), 0600);
    return p;
  }
  std::filesystem::path file(const std::string& rel, std::string_view content = "x") {
    std::filesystem::path p = std::filesystem::path(temp_) / rel;
    std::filesystem::create_directories(p.parent_path());
    (void)writeFileAtomic(p, content, 0644);
    return p;
  }

  FakeProcessTable processes;

 private:
  fakes::TempDir dir_;
  mutable std::mutex mu_;
  std::string temp_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  ScopedEnvironment guard_;
};

// Sets a path's modification time this many seconds into the past.
inline void ageBy(const std::filesystem::path& p, int64_t seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// An owner record naming a run of the pid; start 0 names the pid alone (an older owner file).
inline SessionOwner ownerOf(int64_t pid, int64_t start = 0) {
  SessionOwner o;
  o.pid = pid;
  o.pidCreatedAtMilliSec = start;
  if (start != 0) {
    o.bootId = FakeProcessTable::kBoot;
    o.startTicks = start;
  }
  o.createdAt = 1;
  return o;
}

}  // namespace tovrax::workspace::testing
