/*
 * Writes small or sparse JSON files into a fake workspace, reads them with readDroppedMonitorFile
 * and checks the resulting header, kinds and stats, or the error text. Several tests pass the view
 * on to writeMonitorViewCopy and compare the copy's bytes, so reading and writing are checked as
 * one round trip. The thinning helpers are also called directly on data in memory, and the last
 * test opens a recording inside a session folder. The fixture's one file is rewritten between
 * cases, so each read belongs to the write just before it.
 */
#include "monitor/dropped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/error_texts.h"
#include "monitor/python_json.h"
#include "monitor/record_spool.h"
#include "workspace/owners.h"
#include "workspace/fake_workspace.h"

namespace tovrax::monitor {
namespace {

namespace fs = std::filesystem;
using workspace::testing::FakeWorkspace;

// Binary mode hands back the bytes as stored, which the exact comparisons of view copies rely on.
// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DroppedTest : public ::testing::Test {
 protected:
  FakeWorkspace ws;
  // Initialised from ws, so it has to stay declared after it.
  fs::path file = ws.root() / "monitor-1.json";

  // Replaces the earlier content. The temporary stream is closed at the end of the statement, so
  // the text is on disk before the next read.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // `n` records {"i":k} of one kind.
  void writeKind(const std::string& kind, size_t n, const std::string& header = "") {
    std::ofstream out(file, std::ios::binary);
    // The header is raw member text without a trailing comma; the comma is added only when there
    // is a header.
    out << "{" << header << (header.empty() ? "" : ",") << "\"" << kind << "\":[";
    // For n = 3 and kind gpu the file is {"gpu":[{"i":0},{"i":1},{"i":2}]}, so a record's value is
    // also its original position.
    for (size_t i = 0; i < n; ++i) out << (i ? "," : "") << "{\"i\":" << i << "}";
    out << "]}";
  }
};

TEST_F(DroppedTest, FileOfExactlyFourGibIsReadAndOneByteMoreIsRefused) {
  write("{}");
  ASSERT_EQ(::truncate(file.c_str(), kMaxDropFileSize), 0);  // sparse: the object, then zeros
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view) << view.error().text();
  // The limit itself is still allowed. The zero bytes after the closing brace do not make the file
  // malformed, and they count towards the reported size.
  EXPECT_EQ(view->stats.fileSize, kMaxDropFileSize);
  ASSERT_EQ(::truncate(file.c_str(), kMaxDropFileSize + 1), 0);
  auto refused = readDroppedMonitorFile(file, {});
  ASSERT_FALSE(refused);
  // Checked for null before the size and limit are read through the same pointer below.
  ASSERT_NE(refused.error().as<RecordFileError>(), nullptr);
  EXPECT_EQ(refused.error().as<RecordFileError>()->size, kMaxDropFileSize + 1);
  EXPECT_EQ(refused.error().as<RecordFileError>()->limit, kMaxDropFileSize);
  EXPECT_NE(refused.error().text().find(app::kRecordFileTooLargeText), std::string::npos);
}

TEST_F(DroppedTest, KindAboveTheCapKeepsSixtyThousandWithFirstAndLast) {
  // The values run from 0 to 60000, so one record has to go, and it may be neither the first nor
  // the last.
  writeKind("gpu", 60001);
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view) << view.error().text();
  const auto& gpu = *view->kinds.at("gpu");
  ASSERT_EQ(gpu.size(), 60000u);
  EXPECT_EQ(gpu.front(), "{\"i\":0}");
  EXPECT_EQ(gpu.back(), "{\"i\":60000}");
  EXPECT_TRUE(view->stats.sampled);
  EXPECT_EQ(view->stats.totalPoints.at("gpu"), 60001);
  EXPECT_EQ(view->stats.keptPoints.at("gpu"), 60000);

  writeKind("gpu", 60000);
  // This replaces the view that the gpu reference points into, so the kind is looked up again
  // below.
  view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kinds.at("gpu")->size(), 60000u);
  EXPECT_FALSE(view->stats.sampled);
}

TEST_F(DroppedTest, EvenStepKeepsFirstAndLastInOrder) {
  // Ten items and four picks give a step of (10 - 1) / (4 - 1) = 3. When more picks are asked for
  // than there are items, each index comes back once.
  EXPECT_EQ(evenStepIndices(10, 4), (std::vector<size_t>{0, 3, 6, 9}));
  EXPECT_EQ(evenStepIndices(5, 2), (std::vector<size_t>{0, 4}));
  EXPECT_EQ(evenStepIndices(3, 5), (std::vector<size_t>{0, 1, 2}));
}

TEST_F(DroppedTest, NullKindHoldsNoRecordsAndStaysNullInTheView) {
  write("{\"energy\":null,\"gpu\":[{\"fps\":1}]}");
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view) << view.error().text();
  // The key stays in the map with an empty optional, which keeps a null kind apart from an absent
  // one; its counts are present and zero.
  EXPECT_FALSE(view->kinds.at("energy").has_value());
  EXPECT_EQ(view->stats.totalPoints.at("energy"), 0);
  EXPECT_EQ(view->stats.keptPoints.at("energy"), 0);
  auto copy = writeMonitorViewCopy(*view);
  ASSERT_TRUE(copy);
  // Member order is not that of the input: gpu is written ahead of energy. The null is written out
  // again rather than as an empty array.
  EXPECT_EQ(slurp(*copy), "{\"gpu\":[{\"fps\":1}],\"energy\":null}\n");
}

TEST_F(DroppedTest, NoViewCopyWithoutAnAbsoluteTemporaryFolder) {
  write("{\"gpu\":[{\"fps\":1}]}");
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view) << view.error().text();
  // An empty data folder makes the temporary folder the relative "temp": nothing may be made there.
  ws.setTemp("temp");
  auto copy = writeMonitorViewCopy(*view);
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().text().find(workspace::kTempDirNotAbsoluteText), std::string::npos);
  // A relative path resolves against the working directory, so this looks where a stray folder
  // would have appeared.
  EXPECT_FALSE(fs::exists("temp"));
}

TEST_F(DroppedTest, HeaderAndNumbersComeThroughDigitForDigit) {
  write("{\"cpuCount\":6,\"big\":123456789012345678901234567890,\"f\":1.50e3,\"note\":\"a\\\"b\\u00e9\",\"gpu\":"
        "[{\"fps\":59.999999999999999999}],\"gpu\":[{\"fps\":1.0}]}");
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view) << view.error().text();
  auto copy = writeMonitorViewCopy(*view);
  ASSERT_TRUE(copy);
  // A repeated kind member replaces the earlier one.
  EXPECT_EQ(slurp(*copy),
            "{\"cpuCount\":6,\"big\":123456789012345678901234567890,\"f\":1.50e3,\"note\":\"a\\\"b\xc3\xa9\","
            "\"gpu\":[{\"fps\":1.0}]}\n");
  if (testing::havePython()) {
    // The numbers are compared as strings, so their digits are tested and not merely their values.
    EXPECT_EQ(testing::pythonJsonCheck(*copy, "d['big'] == '123456789012345678901234567890' and d['f'] == '1.50e3'"),
              0);
  }
}

TEST_F(DroppedTest, SystemRecordsAreSlimmedToChartedFieldsAndPickedProcesses) {
  write(R"({"system":[)"
        R"({"timestamp":1,"sysCPUInfo":{"timeStamp":1,"totalLoad":12.5,"UserLoad":3},"sysMemInfo":7,)"
        R"("other":{"x":1},"processes":[{"pid":10,"name":"a","cpuUsage":1.5,"extra":1},{"pid":11,"name":"b"},"junk"]},)"
        R"({"timestamp":2,"processes":[{"pid":11,"name":"b","Name":"B","cpuUsage":2}]},)"
        R"({"timestamp":3,"processes":[]},)"
        R"(5]})");
  auto view = readDroppedMonitorFile(file, {10});
  ASSERT_TRUE(view) << view.error().text();
  const auto& sys = *view->kinds.at("system");
  ASSERT_EQ(sys.size(), 4u);
  // Gone are UserLoad, the sysMemInfo that is not an object, the unknown member, the process that
  // was not picked, the string among the processes, and the name and extra of pid 10.
  EXPECT_EQ(sys[0],
            R"({"timestamp":1,"sysCPUInfo":{"timeStamp":1,"totalLoad":12.5},"processes":[{"pid":10,"cpuUsage":1.5}]})");
  // A record without a picked process keeps its place and an empty array, so the time line has no
  // gap.
  EXPECT_EQ(sys[1], R"({"timestamp":2,"processes":[]})");
  EXPECT_EQ(sys[3], "5");  // not an object: kept as it is
  EXPECT_TRUE(view->stats.trimmed);
  // No process list in the header: the last non-empty process array fills it, all processes.
  ASSERT_EQ(view->header.size(), 1u);
  EXPECT_EQ(view->header[0].first, "processList");
  // The third record's array is empty and the fourth is no object, so the second record supplies
  // the list, although pid 11 was not picked. Its cpuUsage is left out.
  EXPECT_EQ(view->header[0].second, R"([{"pid":11,"name":"b","Name":"B"}])");

  // An empty pick list means no processes in the records, not all of them.
  view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view);
  EXPECT_EQ((*view->kinds.at("system"))[0], R"({"timestamp":1,"sysCPUInfo":{"timeStamp":1,"totalLoad":12.5},"processes":[]})");
}

TEST_F(DroppedTest, HeaderProcessListIsKeptWhenPresent) {
  // Pid 2 in the record must not displace or extend the list the header already has.
  write(R"({"processList":[{"pid":1}],"system":[{"processes":[{"pid":2}]}]})");
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, (std::vector<std::pair<std::string, std::string>>{{"processList", R"([{"pid":1}])"}}));
}

TEST_F(DroppedTest, MalformedFilesAreRefusedWithoutAViewCopy) {
  std::string deep = "{\"a\":" + std::string(200000, '[');  // must not run the reader out of stack
  // In turn: an empty file, two top-level values that are no object, a kind holding an object or a
  // number, a broken array, an object cut off before its end, and the deep nesting.
  for (std::string text : {std::string(), std::string("[1,2]"), std::string("7"), std::string("{\"gpu\":{}}"),
                           std::string("{\"gpu\":3}"), std::string("{\"gpu\":[1,}"), std::string("{\"a\":[1,2]"), deep}) {
    write(text);
    auto view = readDroppedMonitorFile(file, {});
    // The cut keeps the 200000 brackets out of a failure message.
    EXPECT_FALSE(view) << text.substr(0, 40);
  }
  write(deep);
  EXPECT_NE(readDroppedMonitorFile(file, {}).error().text().find("nests too deeply"), std::string::npos);
  write("{\"gpu\":3}");
  EXPECT_NE(readDroppedMonitorFile(file, {}).error().text().find("gpu is not an array: 3"), std::string::npos);
  EXPECT_FALSE(readDroppedMonitorFile((ws.root() / "missing.json").string(), {}));
  // None of the reads above may have made the view folder.
  EXPECT_FALSE(fs::exists(workspace::viewFolder()));
}

TEST_F(DroppedTest, OversizedHeaderIsRefused) {
  // The string value alone is 1002 characters with its quotes: within a limit of 2000, over one of
  // 1000. Passing the limit in spares the test a huge file.
  write("{\"a\":\"" + std::string(1000, 'x') + "\",\"gpu\":[]}");
  EXPECT_TRUE(readDroppedMonitorFile(file, {}, 2000));
  auto view = readDroppedMonitorFile(file, {}, 1000);
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().text().find("header is larger"), std::string::npos);
}

TEST_F(DroppedTest, TextThatIsNotUtf8BecomesReplacementCharacters) {
  // The byte ff is never valid in UTF-8, c3 lacks its second byte, and e2 82 is a three-byte
  // character cut short. Each bad byte becomes one replacement character, so the cut character
  // gives two.
  write("{\"n\":\"a\xff\xc3\",\"gpu\":[{\"s\":\"\xe2\x82\"}]}");
  auto view = readDroppedMonitorFile(file, {});
  ASSERT_TRUE(view) << view.error().text();
  auto copy = writeMonitorViewCopy(*view);
  ASSERT_TRUE(copy);
  if (!testing::havePython()) GTEST_SKIP() << "no /usr/bin/python3";
  EXPECT_EQ(testing::pythonJsonCheck(*copy, "d['n'] == 'a\\ufffd\\ufffd' and d['gpu'][0]['s'] == '\\ufffd\\ufffd'"), 0);
}

TEST_F(DroppedTest, SizeBudgetHalvesTheLargestKindDownToTheFloor) {
  RecordsByKind kinds;
  kinds["system"] = std::vector<std::string>(20000, "{\"x\":1}");
  kinds["gpu"] = std::vector<std::string>(4000, "{\"y\":1}");
  DropFileStats stats;
  // No amount of thinning can meet a negative budget, so only the floor ends the halving. Half of
  // 5000 would be 2500, which is raised to 3000.
  thinRecords(kinds, -1, stats);  // the header alone is over the budget
  EXPECT_TRUE(stats.sampled);
  // 20000 -> 10000 -> 5000 -> 3000; the third pass ends it, gpu is never the largest.
  EXPECT_EQ(kinds["system"]->size(), 3000u);
  EXPECT_EQ(kinds["gpu"]->size(), 4000u);

  RecordsByKind small;
  small["gpu"] = std::vector<std::string>(2000, "{}");
  DropFileStats untouched;
  // About 4000 characters of records fit the budget, so nothing is removed and the sampled flag
  // stays unset.
  thinRecords(small, kViewSizeBudget, untouched);
  EXPECT_FALSE(untouched.sampled);
  EXPECT_EQ(small["gpu"]->size(), 2000u);
}

TEST_F(DroppedTest, ThreeDropsLeaveTheTwoNewestViewCopies) {
  write("{\"gpu\":[]}");
  std::vector<std::string> copies;
  for (int i = 0; i < 3; ++i) {
    auto view = readDroppedMonitorFile(file, {});
    ASSERT_TRUE(view);
    auto copy = writeMonitorViewCopy(*view);
    ASSERT_TRUE(copy);
    EXPECT_EQ(workspace::parseSessionPid(fs::path(*copy).filename().string()), workspace::testing::FakeProcessTable::kSelf);
    copies.push_back(*copy);
    // Modification times must differ for "newest" to mean something.
    struct timespec t[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, copy->c_str(), t, 0);
  }
  // By the third drop the earlier copies are dated 1000 s and 1001 s, which makes the first the
  // oldest and the one to go.
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_TRUE(fs::exists(copies[1]));
  EXPECT_TRUE(fs::exists(copies[2]));
}

TEST_F(DroppedTest, OpeningAdoptsTheSessionFolderAndAnswersThePageView) {
  // The folder starts out owned by process 101; the owner check at the end shows that opening the
  // record took it over.
  fs::path session = ws.folder("2024-01-01_00-00-00-p101", workspace::testing::ownerOf(101));
  fs::path record = session / "monitor-5.json";
  std::ofstream(record) << "{\"gpu\":[{\"fps\":1}]}";
  std::ofstream(session / "shot.png") << "png";
  std::ofstream(session / kScreenshotIndexName) << "[{\"ImagePath\":\"shot.png\"}]\n";
  std::vector<Json> index;
  auto out = openDroppedRecording(record.string(), {}, &index);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["jsonFileDir"], session.string());
  EXPECT_TRUE(fs::exists((*out)["dataPath"].get<std::string>()));
  EXPECT_EQ((*out)["screenData"][0]["ImagePath"], "shot.png");
  EXPECT_EQ((*out)["stats"]["keptPoints"]["gpu"], 1);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(workspace::droppedViewDir(), session.string());
  EXPECT_EQ(workspace::readSessionOwner(session)->pid, workspace::testing::FakeProcessTable::kSelf);
  // This setting is held outside the fixture, so it is cleared for later tests in the same
  // process.
  workspace::setDroppedViewDir("");
}

}  // namespace
}  // namespace tovrax::monitor
