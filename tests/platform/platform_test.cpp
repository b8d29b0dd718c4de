// Host helpers: the folder revealed for a path, the daemon socket probe, process information.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/disk.h"
#include "platform/process_info.h"
#include "platform/reveal.h"
#include "platform/socket_probe.h"

namespace tovrax::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tovrax-platform-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(RevealTarget, FolderOfAFileTheFolderItselfAndRefusals) {
  TempDir t;
  fs::create_directories(t.path / "dir");
  std::ofstream(t.path / "dir" / "run me.sh") << "#!/bin/sh\n";
  std::string dir = fs::canonical(t.path / "dir").string();
  EXPECT_EQ(revealTarget((t.path / "dir" / "run me.sh").string()), dir);  // never the file itself
  EXPECT_EQ(revealTarget(dir), dir);
  EXPECT_FALSE(revealTarget("dir/run me.sh"));
  EXPECT_FALSE(revealTarget((t.path / "missing").string()));
  EXPECT_FALSE(revealTarget(""));
}

// xdg-open on a desktop without a file manager ends with status 3 ("no method available"): the
// reveal answers that failure instead of reporting the folder as shown.
TEST(RevealInFileManager, AnswersTheToolsFailure) {
  TempDir t;
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  auto tool = [&](const char* body) {
    std::ofstream(t.path / "xdg-open") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(t.path / "xdg-open", fs::perms::owner_all);
  };
  setenv("PATH", (t.path.string() + ":" + saved).c_str(), 1);
  tool("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
  auto st = revealInFileManager(t.path.string());
  EXPECT_FALSE(st);
  if (!st) EXPECT_NE(st.error().text().find("exit status 3"), std::string::npos) << st.error().text();
  tool("exit 0");
  EXPECT_TRUE(revealInFileManager(t.path.string()));
  setenv("PATH", saved.c_str(), 1);
}

TEST(ProbeSocket, AnswersAndTheWaysItFails) {
  TempDir t;
  std::string sock = (t.path / "d.sock").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(probeSocket(sock, std::chrono::milliseconds(500)));
  EXPECT_TRUE(probeSocket("unix://" + sock, std::chrono::milliseconds(500)));
  close(fd);  // the socket file stays, nobody listens: refused

  std::string plain = (t.path / "plain").string();
  std::ofstream(plain) << "x";
  struct Case {
    std::string address;
    int errnum;
    std::string text;
  } cases[] = {
      {sock, ECONNREFUSED, "dial unix " + sock + ": connect: connection refused"},
      {(t.path / "none").string(), ENOENT, "dial unix " + (t.path / "none").string() + ": connect: no such file or directory"},
      {plain, ECONNREFUSED, ""},
  };
  for (const auto& c : cases) {
    auto r = probeSocket(c.address, std::chrono::milliseconds(500));
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(errnoOf(r.error()), c.errnum) << r.error().text();
    EXPECT_TRUE(isDaemonMissingErrno(errnoOf(r.error())));
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_FALSE(isDaemonMissingErrno(EPERM));
}

TEST(ProcessInfo, ThisProcessRunsAndStartedRecently) {
  EXPECT_TRUE(processExists(currentPid()));
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-5));
  auto start = processStartTimeMs(currentPid());
  ASSERT_TRUE(start);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*start, now + 1000);
  EXPECT_GT(*start, now - 24LL * 3600 * 1000 * 365);
}

TEST(DiskSpace, OfTheTempFolder) {
  auto d = diskSpace("/tmp");
  ASSERT_TRUE(d);
  EXPECT_GT(d->total, 0u);
  EXPECT_LE(d->available, d->total);
  EXPECT_FALSE(diskSpace("/no/such/folder"));
}

}  // namespace
}  // namespace tovrax::platform
