// A dropped monitor recording opens its screenshots to the page only as far as its index names
// PNG files beside it, and only when the dropped file itself may be shown.
#include "shell/monitor_drop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/device/temp_dir.h"

namespace tovrax::shell {
namespace {

namespace fs = std::filesystem;

struct DroppedShots : ::testing::Test {
  DroppedShots() {
    fs::create_directories(session / "sub");
    fs::create_directories(data);
    for (auto p : {session / "a.png", session / "sub" / "b.PNG", fs::path(dir.path()) / "secret.png"})
      std::ofstream(p) << "PNG";
    std::ofstream(session / "notes.txt") << "text";
    std::ofstream(record) << "{}";
  }
  fakes::TempDir dir;
  fs::path data = fs::path(dir.path()) / "data";
  fs::path session = fs::path(dir.path()) / "exported";
  fs::path record = session / "monitor-1.json";
  FileAccessPolicy policy{[this] { return data.string(); }};
  std::vector<Json> index = {Json{{"ImagePath", "a.png"}},           Json{{"ImagePath", "sub/b.PNG"}},
                             Json{{"ImagePath", "../secret.png"}},   Json{{"ImagePath", "notes.txt"}},
                             Json{{"ImagePath", (fs::path(dir.path()) / "secret.png").string()}}};
};

TEST_F(DroppedShots, NothingIsGrantedForAFileThePageWasNotGiven) {
  grantDroppedScreenshots(policy, record.string(), index);
  EXPECT_FALSE(policy.allows(fs::canonical(session / "a.png")));
}

TEST_F(DroppedShots, OnlyThePngFilesOfTheIndexBesideADroppedFileAreGranted) {
  policy.grant(record.string());  // the window saw it dropped
  index.push_back(Json{{"ImagePath", (session / "a.png").string()}});
  grantDroppedScreenshots(policy, record.string(), index);
  EXPECT_TRUE(policy.allows(fs::canonical(session / "a.png")));
  EXPECT_TRUE(policy.allows(fs::canonical(session / "sub" / "b.PNG")));
  EXPECT_FALSE(policy.allows(fs::canonical(session / "notes.txt")));
  EXPECT_FALSE(policy.allows(fs::canonical(fs::path(dir.path()) / "secret.png")));
}

}  // namespace
}  // namespace tovrax::shell
