// The screenshot folder service on a temporary screenshot root: listing, URL paths, deletes and
// renames, and the refusal of anything outside the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/catalogue.h"
#include "fakes/device/temp_dir.h"
#include "workbench/screenshot_folder.h"

namespace tovrax::workbench {
namespace {
namespace fs = std::filesystem;

class ScreenshotFolder : public ::testing::Test {
 protected:
  // Only sets the path of the root; the folder itself does not exist until put or the service
  // creates it.
  void SetUp() override {
    root_ = dir_ / "screenshots";
    svc_.root = [this] { return root_; };
    svc_.deviceFolder = [this]() -> Result<std::string> { return root_ + "/UDID-1"; };
  }
  // Creates the device folder if needed and returns the file's full path. The stream is a
  // temporary, so the file is closed and written out before the path is returned. An existing file
  // is overwritten.
  std::string put(const std::string& name, const std::string& text = "png") {
    fs::create_directories(root_ + "/UDID-1");
    std::string p = root_ + "/UDID-1/" + name;
    std::ofstream(p) << text;
    return p;
  }
  fakes::TempDir dir_;
  std::string root_;
  ScreenshotFolderService svc_;
};

TEST_F(ScreenshotFolder, FirstListingCreatesTheDeviceFolderEmpty) {
  auto r = svc_.ListPCDir("");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, Json::array());
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/UDID-1").c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, which st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ScreenshotFolder, ListingIsSortedWithEscapedUrlPaths) {
  // Written in reverse order, so a sorted listing cannot come from creation order alone.
  put("b #1.png", "12345");
  put("a.png");
  auto r = svc_.ListPCDir("");
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.data.size(), 2u);
  EXPECT_EQ(r.data[0]["Name"], "a.png");
  EXPECT_EQ(r.data[1]["Name"], "b #1.png");
  EXPECT_EQ(r.data[1]["Size"], 5);
  EXPECT_EQ(r.data[1]["Path"], root_ + "/UDID-1/b #1.png");
  // Path is for the file system and stays raw, while RPath goes into a URL, where a bare "#" would
  // start the fragment and cut the name short. The root is compared unescaped, so the temporary
  // path must contain no character that needs escaping.
  EXPECT_EQ(r.data[1]["RPath"], root_ + "/UDID-1/b%20%231.png");
}

TEST(LocalFileUrlPath, EscapesEachSegment) {
  // Slashes separate segments and are kept. A "%" must itself become "%25", or it would be taken
  // for the start of an escape.
  EXPECT_EQ(localFileUrlPath("/a b/c#d/e?f%"), "/a%20b/c%23d/e%3Ff%25");
  EXPECT_EQ(localFileUrlPath("rel/x"), "/rel/x");
  EXPECT_EQ(localFileUrlPath(""), "/");
}

TEST_F(ScreenshotFolder, PathsOutsideTheRootAreRefused) {
  std::string inside = put("a.png");
  std::ofstream(dir_ / "outside.png") << "x";
  fs::create_directories(root_ + "/UDID-1");
  // The link lies inside the root but leads out of it, so comparing path text is not enough: the
  // path has to be resolved first.
  fs::create_directory_symlink(dir_.path(), root_ + "/UDID-1/escape");
  // Ways to miss the root: a plain outside path, a climb with "..", the link, and a relative path.
  // The root itself is refused too, as it is not a screenshot and must be neither deleted nor
  // renamed.
  for (const std::string& p : {dir_ / "outside.png", root_ + "/UDID-1/../../outside.png",
                               root_ + "/UDID-1/escape/outside.png", std::string("relative.png"), root_}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(svc_.DeleteScreenshot(p).status, 1);
    EXPECT_EQ(svc_.RenameScreenshot(p, "x.png").status, 1);
  }
  EXPECT_EQ(svc_.ListPCDir(dir_.path()).status, 1);
  EXPECT_EQ(svc_.ListPCDir(root_ + "/UDID-1/escape").status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "x.png"));
  EXPECT_TRUE(fs::exists(dir_ / "outside.png"));
  // The counterpart: a file inside the root is still deleted, so the refusals above are not a
  // blanket no.
  EXPECT_EQ(svc_.DeleteScreenshot(inside).status, 0);
  EXPECT_FALSE(fs::exists(inside));
}

// The refusal tells the user which characters are meant, in both languages.
TEST(ScreenshotNameMessage, NamesEveryForbiddenCharacter) {
  for (auto entries : {app::englishCatalogue(), app::chineseCatalogue()}) {
    auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.id == "file_name_invalid"; });
    ASSERT_NE(it, entries.end());
    for (char c : kForbiddenNameChars) EXPECT_NE(it->text.find(c), std::string_view::npos) << it->text << " lacks " << c;
  }
}

TEST_F(ScreenshotFolder, RenameRules) {
  struct Case {
    std::string newName;
    std::string expectError;  // empty: renamed to the trimmed name
  };
  std::string other = put("other.png");
  for (const Case& c : std::vector<Case>{{"  new name.png  ", ""},
                                         {"..", "file_name_invalid"},
                                         {"   ", "file_name_invalid"},
                                         {"a/b.png", "file_name_invalid"},
                                         {"other.png", "file_name_exists"}}) {
    SCOPED_TRACE(c.newName);
    // Made anew in each round, because the first case renames it away. The later cases need a
    // source file to show that a refusal leaves it in place.
    std::string from = put("shot.png");
    auto r = svc_.RenameScreenshot(from, c.newName);
    if (c.expectError.empty()) {
      ASSERT_EQ(r.status, 0) << r.error;
      EXPECT_TRUE(fs::exists(root_ + "/UDID-1/new name.png"));
      EXPECT_FALSE(fs::exists(from));
    } else {
      EXPECT_EQ(r.status, 1);
      // The message id is searched for in the error text, so other text around it does not matter.
      EXPECT_NE(r.error.find(c.expectError), std::string::npos) << r.error;
      EXPECT_TRUE(fs::exists(from));
    }
  }
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ScreenshotFolder, RenameOntoTheSameFileGoesAhead) {
  // A case-insensitive volume shows one file under both spellings: a hard link stands for it here.
  std::string from = put("shot.png");
  // Both names now refer to one file, so the target exists but is the source itself. A check for
  // existence alone would wrongly answer file_name_exists; the two must be compared as files. Only
  // the status is checked, since a POSIX rename between two links to one file succeeds and leaves
  // both names.
  ASSERT_EQ(::link(from.c_str(), (root_ + "/UDID-1/SHOT.png").c_str()), 0);
  auto r = svc_.RenameScreenshot(from, "SHOT.png");
  EXPECT_EQ(r.status, 0) << r.error;
}

}  // namespace
}  // namespace tovrax::workbench
