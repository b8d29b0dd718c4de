// The asset server: embedded UI, icon middleware first, and local files limited to this run's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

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
    write(data / "shots" / "my shot.png", kPng);
    write(outside / "secret.txt", "TOP-SECRET-DATA");
    write(outside / "dropped.json", "{}");
    fs::create_symlink(outside / "secret.txt", data / "link.txt");
  }
  ~Assets() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static inline const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "picture";
  // The bytes a response streams from its file.
  static std::string streamed(const AssetResponse& r) {
    if (!r.file) return r.body;
    std::string out(r.file->length, '\0');
    EXPECT_EQ(pread(r.file->fd, out.data(), out.size(), off_t(r.file->offset)), ssize_t(out.size()));
    return out;
  }
  static std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "";
  }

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

TEST_F(Assets, LocalFilesOfTheDataDirectoryAreServedFromTheOpenFile) {
  std::string url = (data / "shots").string() + "/my%20shot.png";
  auto r = server.serve(url);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.file);  // streamed, not read into memory
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(streamed(r), kPng);
  EXPECT_EQ(r.contentType, "image/png");  // by its bytes, whatever its name
}

// A file from a phone's backup is shown as the picture, sound or film its bytes make it, and as
// nothing else: a page or script under the data folder must not run on the program's origin.
TEST_F(Assets, LocalFilesAreNeverServedAsPages) {
  struct Case {
    std::string name, bytes, type;
    bool download;
  } cases[] = {
      {"page.html", "<html><script>alert(1)</script></html>", "application/octet-stream", true},
      {"picture.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", "application/octet-stream", true},
      {"notes.txt", "plain words", "application/octet-stream", true},
      {"disguised.png", "<html><body>not a picture</body></html>", "application/octet-stream", true},
      {"photo.html", kPng, "image/png", false},
      {"clip.mp3", "ID3\x03\x00rest", "audio/mpeg", false},
  };
  for (const auto& c : cases) {
    write(data / c.name, c.bytes);
    auto r = server.serve((data / c.name).string());
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.contentType, c.type) << c.name;
    EXPECT_EQ(header(r, "Content-Disposition"), c.download ? "attachment" : "") << c.name;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "sandbox") << c.name;
    EXPECT_EQ(streamed(r), c.bytes) << c.name;
  }
  // The page itself may run only its own scripts.
  auto page = server.serve("/");
  EXPECT_EQ(header(page, "Content-Security-Policy").find("script-src 'self';") != std::string::npos, true);
}

TEST_F(Assets, ByteRangesOfLocalFiles) {
  write(data / "song.mp3", "ID3" + std::string(97, 'a'));  // 100 bytes
  struct Case {
    std::string range;
    int status;
    uint64_t first, length;
    std::string contentRange;
  } cases[] = {
      {"", 200, 0, 100, ""},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/100"},
      {"bytes=90-", 206, 90, 10, "bytes 90-99/100"},
      {"bytes=-5", 206, 95, 5, "bytes 95-99/100"},
      {"bytes=50-500", 206, 50, 50, "bytes 50-99/100"},
      {"bytes=100-", 416, 0, 0, "bytes */100"},
      {"bytes=0-1,5-6", 200, 0, 100, ""},  // several ranges: the whole file
      {"bytes=9-3", 200, 0, 100, ""},      // malformed: ignored
      {"items=0-1", 200, 0, 100, ""},
  };
  for (const auto& c : cases) {
    auto r = server.serve((data / "song.mp3").string(), c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << c.range;
    if (c.status == 416) {
      EXPECT_FALSE(r.file) << c.range;
      continue;
    }
    ASSERT_TRUE(r.file) << c.range;
    EXPECT_EQ(r.file->offset, c.first) << c.range;
    EXPECT_EQ(r.file->length, c.length) << c.range;
  }
}

// Whether a path outside this run's files exists is nobody's business: one answer for both.
TEST_F(Assets, PathsOutsideTheDataFolderGetOneMessageWhetherOrNotTheyExist) {
  std::set<std::string> causes;
  for (const std::string path : {(outside / "secret.txt").string(), (outside / "missing.txt").string(),
                                 std::string("/no/such/folder/x"), (data / ".." / "outside" / "gone").string()}) {
    auto r = server.serve(path);
    EXPECT_EQ(r.status, 400) << path;
    std::string prefix = "failed to load file " + path + ": ";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    causes.insert(r.body.substr(prefix.size()));
  }
  EXPECT_EQ(causes.size(), 1u);
}

TEST_F(Assets, AFifoInTheDataFolderIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((data / "pipe.png").c_str(), 0600), 0);
  auto r = server.serve((data / "pipe.png").string());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("not a regular file"), std::string::npos);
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

// Large photos of a backup kept outside the data folder are loaded by path as well; a data or
// backup folder that names the root (an old or hand-edited setting) serves nothing.
TEST_F(Assets, TheBackupFolderIsServedAndTheRootNever) {
  fs::path backups = root / "elsewhere" / "backups";
  fs::create_directories(backups);
  write(backups / "photo.png", kPng);
  std::string dataDir = data.string(), backupDir;
  FileAccessPolicy both([&] { return dataDir; }, [&] { return backupDir; });
  AssetServer served{files, nullptr, both};
  std::string photo = (backups / "photo.png").string(), other = (outside / "secret.txt").string();
  EXPECT_EQ(served.serve(photo).status, 400);
  backupDir = backups.string();
  EXPECT_EQ(served.serve(photo).status, 200);
  EXPECT_EQ(served.serve(other).status, 400);
  for (std::string top : {"/", "//", "/tmp/..", "relative"}) {
    dataDir = top;
    backupDir = top;
    EXPECT_EQ(served.serve(photo).status, 400) << top;
    EXPECT_EQ(served.serve(other).status, 400) << top;
  }
  both.grant("/");
  EXPECT_EQ(served.serve(other).status, 400) << "a granted root";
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
