// The asset server: embedded UI, icon middleware first, and local files limited to this run's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/assets.h"

namespace tovrax::shell {
namespace {

namespace fs = std::filesystem;

struct Assets : ::testing::Test {
  Assets() {
    char tmpl[] = "/tmp/tovrax-assets-XXXXXX";
    root = mkdtemp(tmpl);
    data = root / "data";
    outside = root / "outside";
    fs::create_directories(data / "shots");
    fs::create_directories(outside);
    write(data / "shots" / "my shot.png", "PNG!");
    write(outside / "secret.txt", "TOP-SECRET-DATA");
    write(outside / "dropped.json", "{}");
    fs::create_symlink(outside / "secret.txt", data / "link.txt");
  }
  ~Assets() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path root, data, outside;
  FileAccessPolicy policy{[this] { return data.string(); }};
  static constexpr EmbeddedFile files[] = {{"/index.html", "<html>"}, {"/assets/app.js", "js"}};
  AssetServer server{files, nullptr, policy};
};

TEST_F(Assets, EmbeddedFilesComeFirst) {
  auto r = server.serve("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>");
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(server.serve("/assets/app.js").contentType, "text/javascript; charset=utf-8");
}

TEST_F(Assets, IconMiddlewareAnswersBeforeTheRest) {
  AssetServer withIcons(files, [](const std::string& p) -> std::optional<AssetResponse> {
    if (p.rfind("/icons/", 0) == 0) return AssetResponse{404, "text/plain", "404 page not found"};
    return std::nullopt;
  }, policy);
  EXPECT_EQ(withIcons.serve("/icons/com.x.png").status, 404);
  EXPECT_EQ(withIcons.serve("/").body, "<html>");
}

TEST_F(Assets, LocalFilesOfTheDataDirectoryAreServed) {
  std::string url = (data / "shots").string() + "/my%20shot.png";
  auto r = server.serve(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PNG!");
  EXPECT_EQ(r.contentType, "");
}

TEST_F(Assets, EverythingElseIsRefused) {
  const std::string cases[] = {
      (data / "missing.png").string(),        // no such file
      (outside / "secret.txt").string(),      // outside the data directory
      (data / "link.txt").string(),           // a link inside that leads outside
      (data / ".." / "outside" / "secret.txt").string(),
      "/etc/passwd",
      (data / "shots").string(),              // a folder
      "relative/path.txt",
      "/bad%zzescape",
      "/nul%00byte",
  };
  for (const auto& c : cases) {
    auto r = server.serve(c);
    EXPECT_EQ(r.status, 400) << c;
    EXPECT_EQ(r.body.find("TOP-SECRET-DATA"), std::string::npos) << c;
  }
}

TEST_F(Assets, DroppedOrPickedFilesAreServed) {
  std::string dropped = (outside / "dropped.json").string();
  EXPECT_EQ(server.serve(dropped).status, 400);
  policy.grant(dropped);
  EXPECT_EQ(server.serve(dropped).status, 200);
  EXPECT_EQ(server.serve((outside / "secret.txt").string()).status, 400);  // only that file
  policy.grant(outside.string());                                           // a picked folder
  EXPECT_EQ(server.serve((outside / "secret.txt").string()).status, 200);
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(percentDecode("/a%20b/%E4%B8%AD"), "/a b/\xE4\xB8\xAD");
  EXPECT_EQ(percentDecode("/plain"), "/plain");
  EXPECT_FALSE(percentDecode("/a%2"));
  EXPECT_FALSE(percentDecode("/a%G0"));
  EXPECT_FALSE(percentDecode("/a%00"));
}

}  // namespace
}  // namespace tovrax::shell
