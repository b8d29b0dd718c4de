/*
 * Checks the log from a single record to the files on disk. A sink turns records into JSON lines
 * and drops those below INFO, and a writer appends the lines to a file that it rotates, compresses
 * and prunes by size, count and age. Set-up joins the two and installs them process-wide, so both
 * the module log calls and the process logger end up in one file. The rotation tests move a clock
 * by hand, because file names and ages depend on the time.
 */
#include "app/logging.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "app/paths.h"
#include "test_util.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

using Clock = std::chrono::system_clock;
using testing::TempDir;
using testing::modeOf;
using testing::readText;
using testing::writeText;

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  // The marker text makes a file that cannot be opened show up in the failed comparison, instead
  // of passing for an empty one.
  if (!f) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop above ends on 0 at the end of the data and on a negative value for an error, which is
  // why the count is a signed int.
  gzclose(f);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Only text closed by a newline counts as a line; an unfinished rest at the end is left out.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

log::Record record(log::Level level, std::string msg, std::vector<log::Attr> attrs = {}) {
  return log::Record{level, Clock::now(), std::move(msg), std::move(attrs)};
}

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point t = Clock::now();
  std::function<Clock::time_point()> fn() {
    // The closure keeps a pointer to this object, so the clock must outlive the writer that uses
    // it and must not be moved meanwhile.
    return [this] { return t; };
  }
};

TEST(JsonLine, HoldsTimeLevelMessageThenAttributesInOrder) {
  auto line = JsonLineSink::formatLine(record(log::Level::warn, "copy \"done\"",
                                              {{"name", "a\nb"}, {"count", 3}, {"ok", true}, {"ratio", 0.5}}));
  ASSERT_EQ(line.back(), '\n');
  // The ordered type is needed for the check of the key order; the plain one would sort the keys
  // while parsing.
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "name", "count", "ok", "ratio"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "copy \"done\"");
  EXPECT_EQ(j["name"], "a\nb");
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ratio"], 0.5);
  // The time needs exactly three digits of milliseconds and a zone, either Z or an offset such as
  // +08:00.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << j["time"];
}

TEST(JsonLine, BadNumbersAndBadUtf8StillGiveValidJson) {
  auto line = JsonLineSink::formatLine(
      record(log::Level::info, "m", {{"x", std::numeric_limits<double>::infinity()}, {"s", "\xff\xfe"}}));
  // JSON has no infinity, and the two bytes are not UTF-8, which nlohmann refuses by default when
  // it writes text. Parsing without exceptions gives a discarded value for a bad line, so the test
  // can print that line.
  auto j = nlohmann::json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
}

TEST(JsonLine, RecordsBelowInfoAreDropped) {
  TempDir dir;
  auto writer = std::make_shared<RotatingWriter>(RotationOptions{.filename = dir / "tovrax.log"});
  JsonLineSink sink(writer);
  sink.write(record(log::Level::debug, "hidden"));
  sink.write(record(log::Level::info, "shown"));
  std::string text = readText(dir / "tovrax.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
  // The mode belongs to the file that the writer created on its first write.
  EXPECT_EQ(modeOf(dir / "tovrax.log"), 0600u);
}

class RotationTest : public ::testing::Test {
 protected:
  RotationOptions options(uint64_t maxBytes) {
    RotationOptions o;
    o.filename = dir_ / "logs/tovrax.log";
    // Tests choose the limit in multiples of the 50-byte lines made below: 120 leaves room for two
    // lines, 60 for only one.
    o.maxBytes = maxBytes;
    o.now = clock_.fn();
    return o;
  }
  std::string line(int i) {
    std::string s = "record " + std::to_string(i);
    // Padding to 49 characters and adding the newline gives all lines the same length, whatever
    // the number, so the sums in the tests hold.
    s.resize(49, '.');
    return s + "\n";  // 50 bytes
  }

  TempDir dir_;
  ManualClock clock_;
};

TEST_F(RotationTest, AWriteThatWouldPassTheLimitRotatesAndCompresses) {
  RotatingWriter w(options(120));
  ASSERT_TRUE(w.write(line(1)));
  ASSERT_TRUE(w.write(line(2)));
  clock_.t += std::chrono::seconds(1);
  ASSERT_TRUE(w.write(line(3)));  // 150 > 120
  auto backups = w.backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(tovrax-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
      << backups[0];
  // Rotation comes before the write: the line that would have passed the limit is not in the
  // compressed file but opens the new one.
  EXPECT_EQ(gunzip(dir_ / ("logs/" + backups[0])), line(1) + line(2));
  EXPECT_EQ(readText(dir_ / "logs/tovrax.log"), line(3));
}

TEST_F(RotationTest, ReopeningAFullFileRotatesItFirst) {
  ASSERT_TRUE(ensureDir(dir_ / "logs", 0700));
  // The file holds 100 bytes before the writer exists. The writer has to count them, since 100 +
  // 50 passes 120; counting from zero, it would append the line without rotating.
  writeText(dir_ / "logs/tovrax.log", line(1) + line(2));
  RotatingWriter w(options(120));
  ASSERT_TRUE(w.write(line(3)));
  EXPECT_EQ(w.backups().size(), 1u);
  EXPECT_EQ(readText(dir_ / "logs/tovrax.log"), line(3));
}

TEST_F(RotationTest, KeepsFiveRotatedFilesNewestFirst) {
  RotatingWriter w(options(60));
  std::vector<std::string> contents;
  // Every write but the first rotates the line before it, so eight writes make seven rotations.
  // The clock moves a minute each time to give the files distinct, ordered stamps.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(w.write(line(i)));
    clock_.t += std::chrono::minutes(1);
  }
  auto backups = w.backups();
  ASSERT_EQ(backups.size(), 5u);
  // Seven files were rotated (records 0..6); the five newest remain.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(gunzip(dir_ / ("logs/" + backups[k])), line(6 - k)) << k;
}

TEST_F(RotationTest, RemovesRotatedFilesOlderThanThreeDays) {
  RotatingWriter w(options(60));
  ASSERT_TRUE(w.write(line(0)));
  // This is 73 hours, just past the three-day limit. Age counts from the rotation, not from when
  // the record was written, so record 0 survives the next write although its content is older than
  // that.
  clock_.t += std::chrono::hours(24 * 3 + 1);
  ASSERT_TRUE(w.write(line(1)));  // rotates record 0, stamped now
  clock_.t += std::chrono::hours(24 * 3 + 1);
  ASSERT_TRUE(w.write(line(2)));  // rotates record 1; record 0's file is now too old
  auto backups = w.backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(gunzip(dir_ / ("logs/" + backups[0])), line(1));
}

TEST_F(RotationTest, RotationsInTheSameMillisecondKeepBothFiles) {
  RotatingWriter w(options(60));
  // The clock stands still, so both rotations get the same time stamp. The second must find
  // another name, or it would replace the first file and lose its records.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(line(i)));
  EXPECT_EQ(w.backups().size(), 2u);
}

TEST(MigrateOldLogs, MovesOnlyOurLogFilesThatAreNotThereYet) {
  TempDir dir;
  std::string logs = dir / "logs";
  ASSERT_TRUE(ensureDir(logs, 0700));
  writeText(dir / "tovrax.log", "a");
  writeText(dir / "tovrax-2024-01-01T00-00-00.000.log.gz", "b");
  writeText(dir / "other.log", "c");
  // The same name exists on both sides with different content. Neither may be lost, so the old
  // file stays where it is and the new one is not overwritten.
  writeText(dir / "tovrax-clash.log", "old");
  writeText(logs + "/tovrax-clash.log", "new");
  // The name fits the pattern but it is a folder, and only regular files may be moved.
  ASSERT_TRUE(ensureDir(dir / "tovrax-folder.log", 0700));
  // The source folder is the parent of the target, so the logs folder itself is among the entries
  // that are looked at and must be left alone.
  migrateOldLogs(dir.path(), logs);
  EXPECT_EQ(readText(logs + "/tovrax.log"), "a");
  EXPECT_EQ(readText(logs + "/tovrax-2024-01-01T00-00-00.000.log.gz"), "b");
  EXPECT_TRUE(std::filesystem::exists(dir / "other.log"));
  EXPECT_EQ(readText(dir / "tovrax-clash.log"), "old");
  EXPECT_EQ(readText(logs + "/tovrax-clash.log"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "tovrax-folder.log"));
  EXPECT_FALSE(std::filesystem::exists(logs + "/tovrax-folder.log"));
}

class SetupLoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The sink is detached here, before the temporary folder is removed, so that no later record
    // goes to a file in a deleted folder.
    log::setSink(nullptr);
    setProcessLogger(nullptr);
  }
  TempDir dir_;
};

TEST_F(SetupLoggingTest, EveryModulesRecordsReachTheFile) {
  // There is no process logger yet, so the call must do nothing and must not fail. Its record is
  // not kept for later either, as the count of two below shows.
  logProcess(log::Level::error, "before set-up");  // discarded
  ASSERT_TRUE(setupLoggingIn(dir_.path()));
  log::info("device attached", {{"udid", "0001"}});
  log::debug("not written");
  logProcess(log::Level::warn, "through the process logger");
  auto got = lines(readText(dir_ / "logs/tovrax.log"));
  ASSERT_EQ(got.size(), 2u);
  // The first line comes from the module log and the second from the process logger: both paths
  // share one file and keep the order of the calls.
  EXPECT_EQ(nlohmann::json::parse(got[0])["udid"], "0001");
  EXPECT_EQ(nlohmann::json::parse(got[1])["msg"], "through the process logger");
  EXPECT_EQ(modeOf(dir_ / "logs"), 0700u);
}

TEST_F(SetupLoggingTest, RotatesWithAnInjectedLimit) {
  // The hook changes the options before the writer is built from them. A JSON line is far longer
  // than 15 bytes, so twenty of them are sure to pass 300.
  ASSERT_TRUE(setupLoggingIn(dir_.path(), [](RotationOptions& o) { o.maxBytes = 300; }));
  for (int i = 0; i < 20; ++i) log::info("filler record", {{"i", i}});
  bool compressed = false;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs"))
    if (e.path().string().ends_with(".log.gz")) compressed = true;
  EXPECT_TRUE(compressed);
}

}  // namespace
}  // namespace tovrax::app
