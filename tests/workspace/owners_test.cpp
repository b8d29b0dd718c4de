#include "workspace/owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/device/temp_dir.h"
#include "platform/process_info.h"

namespace tovrax::workspace {
namespace {

using namespace std::chrono_literals;

TEST(ParseSessionPid, ReadsTheDigitsAfterTheLastMarker) {
  struct Case {
    const char* name;
    std::optional<int64_t> pid;
  } cases[] = {
      {"2026-01-02_03-04-05-p123", 123},
      {"2026-01-02_03-04-05-p123-4", 123},
      {"2026-01-02_03-04-05-p123-4.json", 123},
      {"console-p12-3.log", 12},
      {"console-20260102-p77.log", 77},
      {"a-p1-p2", 2},                    // the last marker counts
      {"dir.d/x-p9", 9},                 // a dot before the last slash is no extension
      {"x-p12a", std::nullopt},
      {"x-p", std::nullopt},
      {"x-p12.5x.log", std::nullopt},    // "-p12.5x" once ".log" is dropped
      {"x-p-3", std::nullopt},
      {"no-marker", std::nullopt},
      {"x-p99999999999999999999", std::nullopt},  // too long for an integer
  };
  for (const auto& c : cases) EXPECT_EQ(parseSessionPid(c.name), c.pid) << c.name;
}

void setAge(const std::string& path, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileAge, ComparesTheModificationTimeWithTheLimit) {
  fakes::TempDir dir;
  std::string old = dir / "old", fresh = dir / "fresh";
  std::ofstream(old) << "x";
  std::ofstream(fresh) << "x";
  setAge(old, std::chrono::hours(24 * 8));
  setAge(fresh, std::chrono::hours(24 * 6));
  EXPECT_TRUE(fileAge(old, std::chrono::hours(24 * 7)));
  EXPECT_FALSE(fileAge(fresh, std::chrono::hours(24 * 7)));
  EXPECT_FALSE(fileAge(dir / "missing", 0s));  // cannot be inspected: not old
  // Dated in 2350, past the nanosecond clock: from the future, not old (a multiply into
  // nanoseconds would wrap it back to the 18th century).
  std::string future = dir / "future";
  std::ofstream(future) << "x";
  struct timespec times[2] = {{12000000000, 0}, {12000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), times, 0), 0);
  EXPECT_FALSE(fileAge(future, std::chrono::hours(24 * 7)));
}

int64_t deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(IsSameLiveProcess, KnowsRunningAndEndedProcesses) {
  int64_t self = platform::currentPid();
  EXPECT_TRUE(isSameLiveProcess(self));
  EXPECT_FALSE(isSameLiveProcess(0));
  EXPECT_FALSE(isSameLiveProcess(-5));
  EXPECT_FALSE(isSameLiveProcess(deadPid()));
}

TEST(IsSameLiveProcess, TheRunOfThePidMustMatch) {
  int64_t self = platform::currentPid();
  auto run = platform::processIdentity(self);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->bootId, platform::bootId().value_or(""));
  EXPECT_EQ(platform::processIdentity(self), run) << "read twice, the same";
  EXPECT_TRUE(isSameLiveProcess(self, *run));
  // A reused pid: the process with that id started at another tick, or in another boot.
  EXPECT_FALSE(isSameLiveProcess(self, platform::ProcessIdentity{run->bootId, run->startTicks + 1}));
  EXPECT_FALSE(isSameLiveProcess(self, platform::ProcessIdentity{"another-boot", run->startTicks}));
  EXPECT_FALSE(isSameLiveProcess(deadPid(), *run));
}

}  // namespace
}  // namespace tovrax::workspace
