// The client against the simulated file service serving a host folder (as the simulator can):
// the folder is changed in place and device paths never reach outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/afc/fake_afc.h"
#include "fakes/device/temp_dir.h"
#include "services/afc.h"

namespace tovrax {
namespace {

using namespace afc;
namespace fsys = std::filesystem;

// Reads in binary mode, so no line-ending translation can hide a difference. A file that can't be
// opened gives an empty string, which fails a comparison with the expected text.
std::string readLocal(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Connects a client straight to a peer serving a host folder, with no daemon or device between
// them, so a test can check each change on the host side too.
class AfcDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served folder is created before the file system is built on it.
    fsys::create_directories(root);
    peer = std::make_unique<fakes::AfcTestPeer>(std::make_shared<fakes::DiskAfcFs>(root));
    client = std::make_unique<AfcClient>(peer->takeClientEnd());
  }
  void TearDown() override {
    (void)client->Close();
    peer->stop();
  }
  fakes::TempDir tmp;
  // Initialized from tmp, so it must stay declared after it. Being a subfolder, it leaves room
  // beside it in tmp for files the client must not reach.
  std::string root = tmp / "device";
  std::unique_ptr<fakes::AfcTestPeer> peer;
  std::unique_ptr<AfcClient> client;
};

TEST_F(AfcDiskTest, PushAndPullThroughAHostFolder) {
  fsys::create_directories(tmp / "A/sub");
  std::ofstream(tmp / "A/sub/f.txt") << "hello";
  // /Docs does not exist yet, so the contents of A land directly in it: sub/f.txt becomes
  // /Docs/sub/f.txt, not /Docs/A/sub/f.txt.
  ASSERT_TRUE(client->Push(tmp / "A", "/Docs"));
  EXPECT_EQ(readLocal(root + "/Docs/sub/f.txt"), "hello");
  ASSERT_TRUE(client->Pull("/Docs", tmp / "back"));
  EXPECT_EQ(readLocal(tmp / "back/sub/f.txt"), "hello");

  auto names = client->List("/Docs");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"sub"});
  auto st = client->Stat("/Docs/sub/f.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Type, "S_IFREG");
  EXPECT_EQ(st->Size, 5);
  Status notEmpty = client->Remove("/Docs");
  ASSERT_FALSE(notEmpty);
  EXPECT_TRUE(isAfcCode(notEmpty.error(), kStatusDirNotEmpty));
  ASSERT_TRUE(client->RemoveAll("/Docs"));
  EXPECT_FALSE(fsys::exists(root + "/Docs"));
  auto info = client->DeviceInfo();
  ASSERT_TRUE(info);
  EXPECT_GT(info->TotalBytes, 0u);
}

TEST_F(AfcDiskTest, PathsStayInsideTheFolder) {
  // Lies right beside the served root, exactly where "/../outside.txt" would lead if the parent
  // step were honored.
  std::ofstream(tmp / "outside.txt") << "secret";
  // ".." cannot climb above the device's root.
  auto up = client->ReadAll("/../outside.txt");
  ASSERT_FALSE(up);
  EXPECT_TRUE(isAfcCode(up.error(), kStatusObjectNotFound));
  // A link is reported as a link, but not followed out of the folder.
  fsys::create_symlink(tmp / "outside.txt", root + "/escape");
  auto st = client->Stat("/escape");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsLink());
  // Reading has to follow the link, unlike Stat, and is refused with permission denied rather than
  // not found.
  auto via = client->ReadAll("/escape");
  ASSERT_FALSE(via);
  EXPECT_TRUE(isAfcCode(via.error(), kStatusPermDenied));
  // The same rule for a directory link in the middle of a path: neither listing nor creating a
  // file may pass through it.
  fsys::create_directory_symlink(tmp.path(), root + "/up");
  auto list = client->List("/up");
  ASSERT_FALSE(list);
  EXPECT_TRUE(isAfcCode(list.error(), kStatusPermDenied));
  Status write = client->WriteAll("/up/planted.txt", toBytes("x"));
  ASSERT_FALSE(write);
  // Checks the host as well, since an error status alone would not prove that nothing was written.
  EXPECT_FALSE(fsys::exists(tmp / "planted.txt"));
}

TEST_F(AfcDiskTest, LinksAndLocks) {
  ASSERT_TRUE(client->WriteAll("/a.txt", toBytes("A")));
  ASSERT_TRUE(client->MakeLink(kLinkSymbolic, "a.txt", "/l"));
  auto l = client->Stat("/l");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->LinkTarget, "a.txt");
  // This link stays inside the folder, so it is followed. A failed read turns into empty bytes and
  // shows as a mismatch with "A".
  EXPECT_EQ(client->ReadAll("/l").value_or(Bytes{}), toBytes("A"));
  auto f1 = client->Open("/a.txt", kModeReadWrite);
  auto f2 = client->Open("/a.txt", kModeReadWrite);
  ASSERT_TRUE(f1 && f2);
  ASSERT_TRUE(f1->Lock(kLockExclusive | kLockNonBlocking));
  // Two open files of the same client conflict here too, as they do with the in-memory tree.
  Status held = f2->Lock(kLockExclusive | kLockNonBlocking);
  ASSERT_FALSE(held);
  EXPECT_TRUE(isAfcCode(held.error(), kStatusOpWouldBlock));
  EXPECT_TRUE(f1->Close());
  EXPECT_TRUE(f2->Close());
  // A directory can't be opened as a file, even for reading only.
  auto dir = client->Open("/", kModeReadOnly);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(isAfcCode(dir.error(), kStatusObjectIsDir));
}

}  // namespace
}  // namespace tovrax
