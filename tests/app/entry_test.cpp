/*
 * Runs the program's main function from start to exit inside a temporary home folder, with a fake
 * window in place of the real one. The tests then judge a run by its traces: exit code, settings
 * file, JSON log records, emitted events and the order in which hooks ran. A run installs
 * process-wide objects (settings, log sink, process logger, window context, UI language), and the
 * fixture takes them down again so that the next run starts afresh.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/catalogue.h"
#include "app/logging.h"
#include "app/paths.h"
#include "app/settings.h"
#include "test_util.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A window that runs its hooks at once and closes.
class HeadlessWindow : public WindowRunner, public WindowContext {
 public:
  Status run(const WindowHooks& hooks) override {
    // The two switches stand for different failures: an exception that leaves the window code, and
    // an ordinary error status. The main function has to turn both into a failed exit.
    if (throwOnRun) throw std::runtime_error("window exploded");
    if (failToStart) return fail("cannot open display");
    order.push_back("startup");
    // The window passes itself as the context, so whatever the hooks emit ends up in its own event
    // list.
    hooks.onStartup(*this);
    // This is the one record that a normal run is expected to leave in the log; the fresh-home
    // test counts on it.
    log::info("window is up");
    order.push_back("dom-ready");
    hooks.onDomReady(*this);
    hooks.onShutdown(*this);
    return ok();
  }
  void emit(std::string_view event, const nlohmann::ordered_json& value) override {
    // The lock allows events to arrive from several threads at once.
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), value);
  }
  void setShellLogLevel(log::Level level) override { shellLevel = level; }

  bool failToStart = false;
  bool throwOnRun = false;
  std::vector<std::string> order;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::optional<log::Level> shellLevel;
};

class EntryTest : public ::testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES take precedence over LANG, so they are unset here. Otherwise the locale
  // of the machine running the tests could decide the language.
  EntryTest() : home_(), envHome_("HOME", home_.path().c_str()), envAll_("LC_ALL", nullptr),
                envMessages_("LC_MESSAGES", nullptr), envLang_("LANG", "en_US.UTF-8") {}
  void TearDown() override {
    // These calls run while the temporary home still exists, because the members are destroyed
    // only after the tear-down.
    settings().reset();
    log::setSink(nullptr);
    setProcessLogger(nullptr);
    setAppContext(nullptr);
    (void)SetUiLanguage("zh-CN");
  }
  int run(AppParts parts = {}) {
    char arg0[] = "tovrax";
    char* argv[] = {arg0, nullptr};
    return runMain(1, argv, window_, std::move(parts));
  }
  std::vector<nlohmann::json> logRecords() {
    std::vector<nlohmann::json> out;
    std::string text = testing::readText(home_ / "tovrax/logs/tovrax.log");
    size_t start = 0;
    // Only text up to a newline is parsed, so a last line that is still being written is left for
    // the next read and does not break the parser.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    return out;
  }
  std::optional<nlohmann::json> waitForRecord(const std::string& msg) {
    // Start-up tasks log in the background, possibly after the run has returned. The whole file is
    // read again every 10 ms, up to 500 times, which gives a record about five seconds to appear.
    for (int i = 0; i < 500; ++i) {
      for (auto& r : logRecords())
        if (r["msg"] == msg) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Declaration order matters: HOME is set from the path of the temporary folder, so the folder
  // must be constructed first. It is also removed last, after the variables.
  TempDir home_;
  ScopedEnv envHome_, envAll_, envMessages_, envLang_;
  HeadlessWindow window_;
};

TEST_F(EntryTest, AFreshHomeGetsSettingsAndAJsonLog) {
  ASSERT_EQ(run(), kExitOk);
  auto y = YAML::LoadFile(home_ / "tovrax/config.yaml");
  EXPECT_EQ(y["version"].as<int>(), 2);
  EXPECT_EQ(y["data_dir"].as<std::string>(), "");
  EXPECT_EQ(testing::modeOf(home_ / "tovrax"), 0700u);
  EXPECT_EQ(testing::modeOf(home_ / "tovrax/config.yaml"), 0600u);
  auto records = logRecords();
  // A fresh start must be silent apart from the window's own line, so any additional record at
  // INFO or above fails here.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "window is up");
  EXPECT_EQ(records[0]["level"], "INFO");
  // The UI language came from the locale.
  EXPECT_TRUE(IsEnglish());
}

TEST_F(EntryTest, TheLogRotatesAndCompressesPastItsLimit) {
  AppParts parts;
  // The limit is lowered to 400 bytes so that thirty short records are enough to force several
  // rotations.
  parts.tuneLog = [](RotationOptions& o) { o.maxBytes = 400; };
  parts.beforeWindow = [] {
    for (int i = 0; i < 30; ++i) log::info("filler record", {{"i", i}});
    return ok();
  };
  ASSERT_EQ(run(parts), kExitOk);
  int compressed = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_ / "tovrax/logs"))
    if (e.path().string().ends_with(".log.gz")) ++compressed;
  EXPECT_GE(compressed, 1);
  // Old rotated files are pruned, so the count stays at five or less however many rotations took
  // place.
  EXPECT_LE(compressed, 5);
}

TEST_F(EntryTest, HooksRunAroundTheWindowAndTheCleanUpComesLast) {
  std::vector<std::string> order;
  AppParts parts;
  parts.beforeWindow = [&] {
    order.push_back("before");
    return ok();
  };
  parts.onShutdown = [&] { order.push_back("shutdown"); };
  parts.afterWindow = [&] { order.push_back("after"); };
  ASSERT_EQ(run(parts), kExitOk);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "shutdown", "after"}));
  // The context is still installed after the run. The cast matters because the window has two
  // bases, and the address of its context part can differ from that of the whole object.
  EXPECT_EQ(appContext(), static_cast<WindowContext*>(&window_));
  EXPECT_EQ(window_.shellLevel, log::Level::error);
}

TEST_F(EntryTest, AnUnreachableDaemonSendsTwoLocalizedNotices) {
  AppParts parts;
  parts.deviceDaemonReachable = [] { return false; };
  ASSERT_EQ(run(parts), kExitOk);
  ASSERT_EQ(window_.events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& [event, value] = window_.events[i];
    EXPECT_EQ(event, "dirveInstall");
    EXPECT_EQ(value["key"], kDaemonNoticeIds[i]);
    // The notice carries the finished text next to its id, in the language that the run took from
    // LANG, which is English here.
    EXPECT_EQ(value["text"], Localize(kDaemonNoticeIds[i]));
  }
  EXPECT_EQ(window_.events[0].second["text"], "Installing Apple driver, please wait…");
}

TEST_F(EntryTest, AReachableDaemonSendsNothing) {
  AppParts parts;
  parts.deviceDaemonReachable = [] { return true; };
  ASSERT_EQ(run(parts), kExitOk);
  EXPECT_TRUE(window_.events.empty());
}

TEST_F(EntryTest, APanickingStartupTaskIsLoggedAndTheOthersRun) {
  std::atomic<bool> otherRan{false};
  AppParts parts;
  parts.startupTasks = {
      {"stale-sessions", [] { throw std::runtime_error("boom"); }},
      {"voice-cache", [&] { otherRan = true; }},
  };
  ASSERT_EQ(run(parts), kExitOk);
  // The exception must stay inside its own task: the run above still exits normally, and the
  // failure shows up only as this record.
  auto rec = waitForRecord("background task panicked");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_EQ((*rec)["name"], "stale-sessions");
  EXPECT_EQ((*rec)["panic"], "boom");
  EXPECT_FALSE((*rec)["stack"].get<std::string>().empty());
  // The second task writes no record, so its flag is polled, with the same limit of about five
  // seconds.
  for (int i = 0; i < 500 && !otherRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(otherRan);
}

TEST_F(EntryTest, AWindowThatCannotStartFailsTheProcessAndSkipsTheCleanUp) {
  bool cleaned = false;
  AppParts parts;
  parts.afterWindow = [&] { cleaned = true; };
  window_.failToStart = true;
  EXPECT_EQ(run(parts), kExitStartFailed);
  // The clean-up hook belongs to a window that has run; after a failed start it must not be
  // called.
  EXPECT_FALSE(cleaned);
  auto rec = waitForRecord("cannot run the window");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["error"], "cannot open display");
}

TEST_F(EntryTest, SettingsThatCannotBeWrittenFailTheProcess) {
  // With a folder at that path the settings file can be neither read nor written, which makes the
  // failure certain.
  ASSERT_TRUE(ensureDir(home_ / "tovrax/config.yaml", 0700));  // a folder where the file belongs
  bool windowRan = false;
  AppParts parts;
  parts.beforeWindow = [&] {
    windowRan = true;
    return ok();
  };
  EXPECT_EQ(run(parts), kExitStartFailed);
  EXPECT_FALSE(windowRan);
  // The record is found in the log file, so logging has to be set up before the settings are
  // loaded.
  EXPECT_TRUE(waitForRecord("cannot load settings"));
}

TEST_F(EntryTest, AThrowOnTheMainPathIsLoggedAndFailsTheProcess) {
  window_.throwOnRun = true;
  EXPECT_EQ(run(), kExitStartFailed);
  EXPECT_TRUE(waitForRecord("panic on the main path: window exploded"));
}

TEST(RecoverAndLog, ReturnsWhetherTheBodyCompleted) {
  log::ScopedCapture capture;
  EXPECT_TRUE(recoverAndLog("fine", [] {}));
  // An int is not a std::exception, so a handler for that type alone would let it through.
  EXPECT_FALSE(recoverAndLog("thrower", [] { throw 42; }));
}

}  // namespace
}  // namespace tovrax::app
