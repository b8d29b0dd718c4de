#include "monitor/record_spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "monitor/python_json.h"
#include "workspace/fake_workspace.h"

namespace tovrax::monitor {
namespace {

namespace fs = std::filesystem;
using workspace::testing::FakeWorkspace;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json j = Json::object();
  for (auto& [k, v] : members) j[k] = v;
  return j;
}

class SpoolTest : public ::testing::Test {
 protected:
  FakeWorkspace ws;
  fs::path record = ws.root() / "record.json";
};

TEST_F(SpoolTest, RecordFileHasTheExactByteLayout) {
  auto spool = newSessionSpool();
  ASSERT_TRUE(spool->Append("gpu", obj({{"fps", 60}})));
  ASSERT_TRUE(spool->Append("system", obj({{"t", 1}})));
  ASSERT_TRUE(spool->Append("system", obj({{"t", 2}})));
  Json header = obj({{"processList", Json::array({obj({{"pid", 12}, {"name", "a"}})})}, {"cpuCount", 4}});
  ASSERT_TRUE(spool->WriteFile(record, header));
  EXPECT_EQ(slurp(record),
            "{\"processList\":[{\"pid\":12,\"name\":\"a\"}]\n,\"cpuCount\":4\n"
            ",\"system\":[{\"t\":1},{\"t\":2}],\"gpu\":[{\"fps\":60}]}");
  EXPECT_EQ(spool->Counts(), (std::map<std::string, int>{{"gpu", 1}, {"system", 2}}));
  EXPECT_EQ(spool->Bytes(), int64_t(std::string("{\"fps\":60}\n{\"t\":1}\n{\"t\":2}\n").size()));
  spool->Close();
}

TEST_F(SpoolTest, EmptySessionGivesEmptyObjectOrHeaderOnly) {
  auto spool = newSessionSpool();
  ASSERT_TRUE(spool->WriteFile(record, Json::object()));
  EXPECT_EQ(slurp(record), "{}");
  fs::remove(record);
  ASSERT_TRUE(spool->WriteFile(record, obj({{"shownItems", Json::array({"cpu"})}})));
  EXPECT_EQ(slurp(record), "{\"shownItems\":[\"cpu\"]\n}");
  spool->Close();
}

TEST_F(SpoolTest, RecordFileNeverReplacesAnExistingFile) {
  std::ofstream(record) << "saved";
  auto entries = [&] { return std::distance(fs::directory_iterator(record.parent_path()), fs::directory_iterator()); };
  auto spool = newSessionSpool();
  const auto before = entries();
  ASSERT_TRUE(spool->Append("gpu", obj({{"fps", 1}})));
  auto st = spool->WriteFile(record, Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(errnoOf(st.error()), EEXIST) << st.error().text();
  EXPECT_EQ(slurp(record), "saved");
  EXPECT_EQ(entries(), before);  // no temporary left
  spool->Close();
}

TEST_F(SpoolTest, FailedAppendIsCutBackSoTheRecordStaysReadable) {
  auto spool = newSessionSpool();
  ASSERT_TRUE(spool->Append("network", obj({{"n", 1}})));
  fs::path part = spool->dir() / "network.part";
  // The file may grow by five more bytes: the next record is torn mid-line.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit tight = saved;
  tight.rlim_cur = fs::file_size(part) + 5;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  auto torn = spool->Append("network", obj({{"n", 2}, {"pad", std::string(64, 'x')}}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(torn);
  EXPECT_EQ(slurp(part), "{\"n\":1}\n");
  ASSERT_TRUE(spool->Append("network", obj({{"n", 3}})));
  ASSERT_TRUE(spool->WriteFile(record, Json::object()));
  EXPECT_EQ(slurp(record), "{\"network\":[{\"n\":1},{\"n\":3}]}");
  EXPECT_EQ(spool->Counts()["network"], 2);
  spool->Close();
}

TEST_F(SpoolTest, LineCutShortByACrashIsLeftOutOfTheMerge) {
  auto spool = newSessionSpool();
  ASSERT_TRUE(spool->Append("energy", obj({{"e", 1}})));
  ASSERT_TRUE(spool->Append("energy", obj({{"e", 2}})));
  std::ofstream(spool->dir() / "energy.part", std::ios::app) << "{\"e\":3,\"cut";
  ASSERT_TRUE(spool->WriteFile(record, Json::object()));
  EXPECT_EQ(slurp(record), "{\"energy\":[{\"e\":1},{\"e\":2}]}");
  spool->Close();
}

TEST_F(SpoolTest, DeviceTextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  if (!testing::havePython()) GTEST_SKIP() << "no /usr/bin/python3";
  auto spool = newSessionSpool();
  ASSERT_TRUE(spool->Append("system", obj({{"name", std::string("ok\xff\xfe")}, {"big", 12345678901234567890ull}})));
  ASSERT_TRUE(spool->WriteFile(record, obj({{"cpuCount", 6}})));
  EXPECT_EQ(testing::pythonJsonCheck(record, "d['system'][0]['name'] == 'ok\\ufffd\\ufffd' and "
                                             "d['system'][0]['big'] == '12345678901234567890' and d['cpuCount'] == '6'"),
            0);
  spool->Close();
}

TEST_F(SpoolTest, NanBecomesNullAndInfinityFailsTheAppend) {
  Json sample = obj({{"processes", Json::array({obj({{"cpu", std::nan("")}, {"pid", 1}})})}, {"load", 1.5}});
  sanitizeRecordValue(sample);
  EXPECT_TRUE(sample["processes"][0]["cpu"].is_null());
  EXPECT_EQ(sample["load"], 1.5);
  auto spool = newSessionSpool();
  EXPECT_FALSE(spool->Append("gpu", obj({{"fps", INFINITY}})));
  EXPECT_EQ(spool->Counts()["gpu"], 0);
  spool->Close();
}

TEST_F(SpoolTest, FilesAreNotWorldWritableAndCloseRemovesTheSpool) {
  mode_t old = ::umask(0);
  auto spool = newSessionSpool("/somewhere/session");
  auto next = newSessionSpool();
  ASSERT_TRUE(spool->Append("core", obj({{"c", 1}})));
  ASSERT_TRUE(spool->WriteFile(record, Json::object()));
  ::umask(old);
  EXPECT_EQ(modeOf(spool->dir()), 0755u);
  EXPECT_EQ(modeOf(spool->dir() / "core.part"), 0644u);
  EXPECT_EQ(modeOf(record), 0644u);
  EXPECT_EQ(modeOf(spool->dir() / workspace::kOwnerFileName), 0600u);
  EXPECT_EQ(workspace::readOwnerFile(spool->dir())->recordDir, "/somewhere/session");
  // Spools never share a folder: the sequence number moves on.
  std::string a = spool->dir().filename(), b = next->dir().filename();
  EXPECT_TRUE(a.starts_with("p-4242-s-")) << a;
  EXPECT_EQ(std::stoull(b.substr(9)), std::stoull(a.substr(9)) + 1);
  spool->Close();
  next->Close();
  EXPECT_FALSE(fs::exists(spool->dir()));
  EXPECT_FALSE(fs::exists(workspace::spoolFolder()));  // emptied, so removed
}

TEST_F(SpoolTest, OnlyScreenshotsWhoseFileExistsAreKept) {
  fs::create_directories(ws.root() / "s");
  std::ofstream(ws.root() / "s" / "a.png") << "png";
  std::vector<Json> entries = {obj({{"ImagePath", "a.png"}}), obj({{"ImagePath", "gone.png"}}),
                               obj({{"ImagePath", (ws.root() / "s" / "a.png").string()}}), obj({{"ImagePath", ""}}),
                               Json("not an entry")};
  auto kept = keepExistingScreenshots(ws.root() / "s", entries);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["ImagePath"], "a.png");
  EXPECT_TRUE(keepExistingScreenshots(ws.root() / "s", {obj({{"ImagePath", "gone.png"}})}).empty());
}

}  // namespace
}  // namespace tovrax::monitor
