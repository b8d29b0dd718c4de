// ConsoleService against a simulated, selected device: the streamed log and its file, filters,
// launches, export, the pair watch, faults, and the clean-up of old console logs.
#include "workbench/console_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "dtx/dtx_protocol.h"
#include "platform/process_info.h"
#include "services/syslog_protocol.h"
#include "workbench/selected_device.h"
#include "workspace/owners.h"

namespace tovrax::workbench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Events arrive from the service's threads while the test waits on its own, so got is guarded by
// mu. A console message carries an array of lines; the helpers here look through or flatten those
// arrays.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> got;

  void add(std::string_view name, const Json& v) {
    std::lock_guard lock(mu);
    got.emplace_back(std::string(name), v);
    cv.notify_all();
  }
  // Waits until some console line satisfies pred.
  bool waitLine(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 5s) {
    // Each wake-up scans everything received so far, so a line that came before the call also
    // counts. The predicate runs with mu held and must not call other methods of this struct,
    // which would lock the same mutex again.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& [name, v] : got)
        if (name == kEventConsoleMessage)
          for (const auto& l : v)
            if (pred(l.get<std::string>())) return true;
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, v] : got)
      if (name == kEventConsoleMessage)
        for (const auto& l : v) out.push_back(l.get<std::string>());
    return out;
  }
  size_t errors() {
    std::lock_guard lock(mu);
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of error events.
    for (const auto& e : got) n += e.first == kEventConsoleError;
    return n;
  }
  bool waitError(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& e : got)
        if (e.first == kEventConsoleError) return true;
      return false;
    });
  }
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The structure starts zeroed, so a missing path gives mode 0 and fails the comparison. The mask
// leaves just the permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// With an error code passed in, a folder that does not exist gives an empty list instead of an
// exception.
std::vector<std::string> consoleLogs() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app::tempDataDir(), ec))
    if (isConsoleLogFileName(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

// Events is declared above the service and so destroyed after it, which keeps the emitter's target
// in place for as long as the service exists.
class Console : public SelectedDevice {
 protected:
  void SetUp() override {
    attach();
    svc.setEmitter([this](std::string_view n, const Json& v) { events.add(n, v); });
    svc.setLaunchWaits({.pause = 10ms});
  }
  // The listener is ended before the base class takes its own set-up down.
  void TearDown() override {
    svc.LogListenerClose();
    SelectedDevice::TearDown();
  }
  Events events;
  ConsoleService svc;
};

// The text is captured by value because the predicate is used after this function has returned.
auto contains(std::string text) {
  return [text](const std::string& l) { return l.find(text) != std::string::npos; };
}

TEST_F(Console, StreamsTheDeviceLogIntoEventsAndAPrivateFile) {
  auto r = svc.StartConsoleListener("", "", "", false);
  ASSERT_EQ(r.status, 0) << r.error;
  // No app was launched, so there is no process to describe in the answer.
  EXPECT_TRUE(r.data.is_null());
  ASSERT_TRUE(events.waitLine(contains("brightness changed")));
  std::string path = svc.currentLogPath();
  EXPECT_TRUE(isConsoleLogFileName(fs::path(path).filename().string()));
  EXPECT_EQ(workspace::parseSessionPid(fs::path(path).filename().string()), platform::currentPid());
  // Others may read the log and its folder, but only the owner may write to them.
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(app::tempDataDir()), 0755u);

  // New filters apply from the next line on.
  ASSERT_EQ(svc.ChangeKeyOrPid("locationd", "72").status, 0);
  ASSERT_TRUE(events.waitLine(contains("no GPS fix")));
  // Earlier lines were accepted under the empty filters, so only those arriving from here on are
  // held to the new ones.
  size_t before = events.lines().size();
  std::this_thread::sleep_for(300ms);
  auto lines = events.lines();
  for (size_t i = before; i < lines.size(); ++i) EXPECT_NE(lines[i].find("locationd[72]"), std::string::npos) << lines[i];

  ASSERT_EQ(svc.LogListenerClose().status, 0);
  // Gives a wrongly sent error event time to arrive before the count is taken.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.errors(), 0u);  // a stop is no failure
  // The file of the ended console is still there to export; it holds what was streamed.
  std::string target = dir / "saved.log";
  ASSERT_EQ(svc.ExportLog(target).status, 0);
  std::string saved = readFile(target);
  EXPECT_NE(saved.find("brightness changed"), std::string::npos);
  EXPECT_EQ(saved, readFile(path));
}

// Without a console, error carries the plain message and data its localised form. Later the source
// file is deleted, so the copy fails, and the target must still hold its earlier content.
TEST_F(Console, ExportNeedsAConsoleAndAFailedCopyKeepsTheEarlierFile) {
  std::string target = dir / "saved.log";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // export is tried.
  std::ofstream(target) << "earlier export";
  auto none = svc.ExportLog(target);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.error, errConsoleNoLog.text);
  EXPECT_EQ(none.data, app::Localize(errConsoleNoLog.text));

  ASSERT_EQ(svc.StartConsoleListener("", "", "", false).status, 0);
  ASSERT_TRUE(events.waitLine(contains("kernel")));
  svc.LogListenerClose();
  std::this_thread::sleep_for(50ms);
  fs::remove(svc.currentLogPath());  // the copy's source is gone
  EXPECT_EQ(svc.ExportLog(target).status, 1);
  EXPECT_EQ(readFile(target), "earlier export");
}

TEST_F(Console, ANewStartEndsTheOldConsoleQuietly) {
  ASSERT_EQ(svc.StartConsoleListener("", "", "", false).status, 0);
  ASSERT_TRUE(events.waitLine(contains("kernel")));
  std::string first = svc.currentLogPath();
  std::this_thread::sleep_for(5ms);  // the next file's name differs in its milliseconds
  ASSERT_EQ(svc.StartConsoleListener("", "", "", false).status, 0);
  std::string second = svc.currentLogPath();
  EXPECT_NE(first, second);
  // Leaves time for the replaced console to report its end, which it must not do as an error.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.errors(), 0u);
  // The old file carried this process's pid, so the new start's clean-up removed it.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
}

// The launch handler parks the start halfway. The test waits until the handler is entered, closes
// the listener, and only then lets the launch finish, so the stop is certain to fall between the
// opening of the file and the commit.
TEST_F(Console, AStartStoppedBeforeItsCommitDeletesItsFile) {
  std::promise<void> release;
  // A plain future can only be moved; the shared one can be copied into the handler.
  auto released = release.get_future().share();
  std::promise<void> entered;
  namespace p = dtx::protocol;
  auto table = procs;
  dtx->onCall(std::string(p::kServiceProcessControl), std::string(p::kSelLaunchProcess),
              [&entered, released, table](fakes::DtxPeerCall& c) {
                // A promise can be set only once, so this handler allows for a single launch.
                entered.set_value();
                released.wait();
                (void)c.reply(dtx::DtxValue(table->launch("com.example.weather").value()));
              });
  auto start = std::async(std::launch::async, [&] { return svc.StartConsoleListener("com.example.weather", "", "", true); });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(consoleLogs().size(), 1u);  // open while it starts
  svc.LogListenerClose();
  // This has to follow the close: a launch released earlier could let the start commit before it
  // was stopped.
  release.set_value();
  auto r = start.get();
  EXPECT_EQ(r.status, 1);
  // The launch itself succeeded, yet the start must report that it was superseded, delete its file
  // and leave no current path.
  EXPECT_EQ(r.error, errConsoleSuperseded.text);
  EXPECT_TRUE(consoleLogs().empty());
  EXPECT_TRUE(svc.currentLogPath().empty());
}

// With the last argument true, an app's lines are picked out of the device log by the pid its
// launch returned. The answer names the process "weather" although its log lines say "Weather
// Now", so the pid in brackets is what links the two.
TEST_F(Console, TheDeviceLogOfALaunchedAppIsFollowedByItsPid) {
  auto r = svc.StartConsoleListener("com.example.weather", "", "", true);
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data["Name"], "weather");
  EXPECT_EQ(r.data["IsApplication"], false);
  std::string pid = std::to_string(r.data["Pid"].get<uint64_t>());
  ASSERT_TRUE(events.waitLine(contains("Weather Now[" + pid + "]")));
  for (const auto& l : events.lines()) EXPECT_NE(l.find("[" + pid + "]"), std::string::npos) << l;
}

// With the last argument false, the app's own output is streamed instead of the device log. The
// filter text occurs nowhere in that output, so its arrival shows that filters do not apply here.
TEST_F(Console, TheOwnOutputOfALaunchedAppIsStreamedUnfiltered) {
  auto r = svc.StartConsoleListener("com.example.weather", "", "nothing matches this", false);
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_GT(r.data["Pid"].get<uint64_t>(), 0u);
  ASSERT_TRUE(events.waitLine([](const std::string& l) { return l == fakes::kSimOutputText; }));
  EXPECT_NE(readFile(svc.currentLogPath()).find(fakes::kSimOutputText), std::string::npos);
}

TEST_F(Console, AnEndedDeviceLogIsReportedOnce) {
  // The replacement service sends one record, ended by a zero byte, and hangs up. The zero byte
  // must not reach the console, where the line ends in a newline instead.
  device->addService(std::string(syslogrelay::kServiceName), [](StreamPtr s) {
    std::string rec = std::string("only line") + '\0';
    (void)s->write(asBytes(rec));
    (void)s->close();
  });
  ASSERT_EQ(svc.StartConsoleListener("", "", "", false).status, 0);
  ASSERT_TRUE(events.waitError());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.errors(), 1u);
  EXPECT_EQ(events.lines(), std::vector<std::string>{"only line\n"});
  // Taken only now because errors() and lines() lock the same mutex themselves; the loop below
  // reads got directly.
  std::lock_guard lock(events.mu);
  for (const auto& [name, v] : events.got)
    if (name == kEventConsoleError) {
      EXPECT_EQ(v, app::Localize(kConsoleDisconnectedId));
    }
}

TEST_F(Console, PairWatchDropsZeroIdsAndKeepsRepeats) {
  auto r = svc.GetMiniProgramId(1);
  ASSERT_EQ(r.status, 0) << r.error;
  const std::vector<Json> named = {Json{{"pid", "512"}, {"ppid", "380"}}, Json{{"pid", "640"}, {"ppid", "380"}},
                                   Json{{"pid", "702"}, {"ppid", "640"}}};
  // Three distinct pairs plus at least one repeat make four or more; a result without duplicates
  // would stop at three.
  ASSERT_GE(r.data.size(), named.size() + 1);  // a pair line comes round again
  for (size_t i = 0; i < named.size(); ++i) EXPECT_EQ(r.data[i], named[i]) << "in reading order";
  // Anything outside the three named pairs fails, which is how a pair with a zero id would show
  // up.
  for (const auto& p : r.data) EXPECT_NE(std::find(named.begin(), named.end(), p), named.end()) << p.dump();
}

TEST_F(Console, ClosingTheWatchAnswersWithWhatItFound) {
  // The watch blocks its caller, so it runs on another thread while this one closes it. An early
  // close counts as success and still answers with an array, even an empty one.
  auto watch = std::async(std::launch::async, [&] { return svc.GetMiniProgramId(60); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(svc.MiniProgramIdListenerClose().status, 0);
  ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
  auto r = watch.get();
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_TRUE(r.data.is_array());
}

TEST_F(Console, AFaultAnswersAFailureEnvelope) {
  svc.setFaultHookForTest([] { throw std::runtime_error("boom"); });
  // Both calls finish before the loop starts. The exception must not leave the service: each
  // answer has status 1, the exception's text in error and a message to show in data.
  for (const auto& r : {svc.StartConsoleListener("", "", "", false), svc.GetMiniProgramId(1)}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error.find("boom"), std::string::npos) << r.error;
    EXPECT_FALSE(r.data.get<std::string>().empty());
  }
}

// Sets the access and the modification time alike, in whole seconds, so that a new file passes for
// an old one.
void setAge(const std::string& path, std::chrono::hours age) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - age).time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(Console, CleanUpRemovesOnlyLogsNoRunningProgramOwns) {
  pid_t child = fork();
  // _exit ends the child at once, without running the exit handlers and buffered output it
  // inherited from the test program.
  if (child == 0) _exit(0);
  // Reaping matters: until then the ended child would still hold its pid as a zombie.
  waitpid(child, nullptr, 0);  // a pid no process runs under
  std::string own = std::to_string(platform::currentPid());
  std::string tmp = app::tempDataDir();
  fs::create_directories(tmp);
  // A name with a pid is judged by that process: pid 1 keeps a 30-day-old log, while the ended
  // child's and this process's own go at age 0. Without a pid age decides, with the limit between
  // 6 and 8 days. Other prefixes and extensions are left alone.
  struct Case {
    std::string name;
    int ageDays;
    bool kept;
  } cases[] = {
      {"console-a-p" + own + ".log", 0, false},
      {"console-b-p1.log", 30, true},  // pid 1 always runs
      {"console-c-p" + std::to_string(child) + ".log", 0, false},
      {"console-d.log", 8, false},
      {"console-e.log", 6, true},
      {"Console-Keep-p" + own + ".log", 0, true},  // the kept file, by name without regard to case
      {"other-p" + own + ".log", 30, true},
      {"console-f-p" + own + ".txt", 30, true},
  };
  for (const auto& c : cases) {
    std::ofstream(tmp + "/" + c.name) << "x";
    // The age is set after the file is written and closed, since writing would bring the
    // modification time back to now.
    setAge(tmp + "/" + c.name, std::chrono::hours(24 * c.ageDays));
  }
  fs::create_directories(tmp + "/console-dir-p" + own + ".log");
  // The file to keep is given with another folder and another letter case, so only its name can
  // make the match.
  cleanupConsoleLogs("/elsewhere/console-keep-p" + own + ".LOG");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(tmp + "/console-dir-p" + own + ".log"));  // folders are not console logs
}

}  // namespace
}  // namespace tovrax::workbench
