// Tree operations against the simulated file service: the walk and its skip rules, pull and push
// through a temporary folder (refused names, links, failed closes), the detailed listing and the
// printed tree.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "services/afc_fixture.h"

namespace tovrax {
namespace {

using namespace afc;
namespace fsys = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string readLocal(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any existing contents. The temporary stream is closed at the end of its statement, so
// the bytes are in the file before the caller goes on.
void writeLocal(const fsys::path& p, std::string_view s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Names in a local folder, sorted.
std::vector<std::string> localNames(const fsys::path& dir) {
  // Hidden entries are listed too, so a temporary file left behind by a copy makes the comparison
  // fail. The iterator promises no order, hence the sort. A missing folder throws.
  std::vector<std::string> out;
  for (auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own local folder next to the simulated device. Some tests call TearDown and
// SetUp inside a loop to start each case from an empty device and an empty folder.
class AfcTreeTest : public AfcFixture {
 protected:
  void SetUp() override {
    AfcFixture::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/afc-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
  }
  void TearDown() override {
    // The client and the service stop first, so nothing is still using the folder when it is
    // removed.
    AfcFixture::TearDown();
    // With an error code the removal reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fsys::remove_all(tmp, ec);
  }
  fsys::path tmp;
};

// Walk -------------------------------------------------------------------------------------------

class AfcWalkTest : public AfcTreeTest {
 protected:
  // Walks and returns the paths the callback saw.
  std::vector<std::string> walk(const std::string& root, Status* result = nullptr,
                                std::function<Status(const std::string&)> decide = nullptr) {
    std::vector<std::string> seen;
    Status r = client->Walk(root, [&](const std::string& path, const AfcFileInfo& info) -> Status {
      // The path is recorded before "decide" runs, so an entry that the callback skips or stops at
      // still appears in the result. The slash tells folders from files and links in the expected
      // lists.
      seen.push_back(path + (info.IsDir() ? "/" : ""));
      return decide ? decide(path) : ok();
    });
    // A caller that passes "result" judges the outcome itself; for the others a failed walk is a
    // test failure.
    if (result) *result = r;
    else EXPECT_TRUE(r) << r.error().text();
    return seen;
  }
};

TEST_F(AfcWalkTest, VisitsInByteOrderAndDoesNotFollowLinks) {
  fs->addFile("/r/b/y", "");
  fs->addFile("/r/b/x", "");
  fs->addFile("/r/a", "");
  fs->addFile("/r/B", "");
  fs->addLink("/r/c", "b");
  // Serves the names out of order, so the expected order can only come from sorting in the walk.
  // It goes by byte value, which puts "B" before "a".
  server().intercept = [](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
    if (r.opcode == kOpReadDir && r.path == "/r") return fakes::AfcReply::names({"c", "b", "a", "B"});
    return std::nullopt;
  };
  // "/r/c" has no slash and nothing below it: the link is reported as an entry, but the folder it
  // names is not entered a second time.
  EXPECT_EQ(walk("/r"), (std::vector<std::string>{"/r/B", "/r/a", "/r/b/", "/r/b/x", "/r/b/y", "/r/c"}));
}

TEST_F(AfcWalkTest, SkipRules) {
  // Codes 8 (not found) and 10 (refused) drop only the entry or subtree concerned, while other
  // codes end the walk. The root is the exception: a missing root is an error, a refused one gives
  // an empty, successful walk. A folder whose listing fails has already been reported, because its
  // info is fetched first; an entry whose info fails is not reported.
  struct Case {
    const char* name;
    uint64_t opcode;
    const char* path;
    uint64_t code;
    std::vector<std::string> seen;
    uint64_t failsWith;  // 0: the walk succeeds
  };
  // Tree: /r/{a, d/{x}, e}
  std::vector<Case> cases = {
      {"root missing", kOpReadDir, "/r", 8, {}, 8},
      {"root refused", kOpReadDir, "/r", 10, {}, 0},
      {"subdirectory vanished", kOpReadDir, "/r/d", 8, {"/r/a", "/r/d/", "/r/e"}, 0},
      {"subdirectory refused", kOpReadDir, "/r/d", 10, {"/r/a", "/r/d/", "/r/e"}, 0},
      {"subdirectory fails otherwise", kOpReadDir, "/r/d", 20, {"/r/a", "/r/d/"}, 20},
      {"entry vanished", kOpGetFileInfo, "/r/a", 8, {"/r/d/", "/r/d/x", "/r/e"}, 0},
      {"entry refused deep down", kOpGetFileInfo, "/r/d/x", 10, {"/r/a", "/r/d/", "/r/e"}, 0},
      {"entry fails otherwise", kOpGetFileInfo, "/r/d", 4, {"/r/a"}, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // refuse() adds to the handler already installed, so without a new service the refusals of
    // earlier cases would still apply to this one.
    TearDown();
    SetUp();
    fs->addFile("/r/a", "");
    fs->addFile("/r/d/x", "");
    fs->addFile("/r/e", "");
    refuse(c.opcode, c.path, c.code);
    Status r;
    EXPECT_EQ(walk("/r", &r), c.seen);
    if (c.failsWith) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(isAfcCode(r.error(), c.failsWith)) << r.error().text();
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
}

TEST_F(AfcWalkTest, CallbackSkipsAndStops) {
  fs->addFile("/r/a/1", "");
  fs->addFile("/r/b/2", "");
  fs->addFile("/r/c", "");

  auto skipA = [](const std::string& p) -> Status {
    // The skip marker has to be recognised even when wrapped in another error. It leaves out what
    // is below "/r/a" and nothing else, so "/r/b" is still walked.
    return p == "/r/a" ? fail(wrap("not this one", Error(AfcSkipDir))) : ok();
  };
  EXPECT_EQ(walk("/r", nullptr, skipA), (std::vector<std::string>{"/r/a/", "/r/b/", "/r/b/2", "/r/c"}));

  Status r;
  // Stopping everything counts as success, and "/r/b/2" and "/r/c" are never reached.
  auto stopAtB = [](const std::string& p) -> Status { return p == "/r/b" ? fail(AfcSkipAll) : ok(); };
  EXPECT_EQ(walk("/r", &r, stopAtB), (std::vector<std::string>{"/r/a/", "/r/a/1", "/r/b/"}));
  EXPECT_TRUE(r);

  // An error that is neither marker ends the walk at the same point, but goes back to the caller
  // with its text unchanged.
  auto failAtB = [](const std::string& p) -> Status { return p == "/r/b" ? fail("callback failed") : ok(); };
  EXPECT_EQ(walk("/r", &r, failAtB), (std::vector<std::string>{"/r/a/", "/r/a/1", "/r/b/"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "callback failed");
}

// Pull -------------------------------------------------------------------------------------------

TEST_F(AfcTreeTest, PullSingleFileFollowsRelativeLinksBesideThemAndAbsoluteOnesThroughThemselves) {
  fs->addFile("/d/x", "relative target");
  fs->addLink("/d/rel", "x");
  fs->addFile("/other/y", "absolute target");
  fs->addLink("/d/abs", "/other/y");

  ASSERT_TRUE(client->PullSingleFile("/d/rel", (tmp / "rel").string()));
  EXPECT_EQ(readLocal(tmp / "rel"), "relative target");
  ASSERT_TRUE(client->PullSingleFile("/d/abs", (tmp / "abs").string()));
  EXPECT_EQ(readLocal(tmp / "abs"), "absolute target");

  // The opened paths show who resolved each link. The client turned "x" into "/d/x", beside the
  // link; for the absolute target it opened the link's own path and left the rest to the service.
  auto opens = requests(kOpFileOpen);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].path, "/d/x");
  EXPECT_EQ(opens[1].path, "/d/abs");
  EXPECT_EQ(fs->openFiles(), 0u);
}

TEST_F(AfcTreeTest, PullMakesMissingLocalFoldersAndPullSingleFileDoesNot) {
  fs->addFile("/f", "data");
  Status single = client->PullSingleFile("/f", (tmp / "no/such/f").string());
  ASSERT_FALSE(single);
  EXPECT_FALSE(fsys::exists(tmp / "no"));
  EXPECT_EQ(fs->openFiles(), 0u);  // the device file was closed again

  ASSERT_TRUE(client->Pull("/f", (tmp / "no/such/f").string()));
  EXPECT_EQ(readLocal(tmp / "no/such/f"), "data");
}

TEST_F(AfcTreeTest, PullCopiesATree) {
  Bytes big(200000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  fs->addFile("/t/a.txt", "alpha");
  fs->addFile("/t/sub/b.bin", big);
  fs->addDir("/t/empty");
  // Longer than the new contents on purpose: writing over it without truncating would leave the
  // old tail after "alpha".
  writeLocal(tmp / "out/a.txt", "old contents that are longer");

  ASSERT_TRUE(client->Pull("/t", (tmp / "out").string()));
  EXPECT_EQ(localNames(tmp / "out"), (std::vector<std::string>{"a.txt", "empty", "sub"}));
  EXPECT_EQ(readLocal(tmp / "out/a.txt"), "alpha");  // overwritten
  EXPECT_EQ(readLocal(tmp / "out/sub/b.bin"), std::string(big.begin(), big.end()));
  EXPECT_TRUE(fsys::is_directory(tmp / "out/empty"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "out/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(localNames(tmp / "out/sub"), std::vector<std::string>{"b.bin"});  // no temporary left
  EXPECT_EQ(fs->openFiles(), 0u);
}

TEST_F(AfcTreeTest, PullCopiesLinksInsideAFolderOnlyAsTheFilesTheyName) {
  fs->addFile("/t/a.txt", "alpha");
  fs->addFile("/t/sub/b.txt", "beta");
  fs->addLink("/t/to-file", "a.txt");
  fs->addLink("/t/to-folder", "sub");
  // Names the folder that holds "/t" itself, so a pull that followed it would come back to the
  // same tree again and again.
  fs->addLink("/t/to-parent", "..");
  fs->addLink("/t/dangling", "missing.txt");
  fs->addLink("/t/abs-folder", "/t/sub");
  fs->addFile("/elsewhere/c.txt", "gamma");
  fs->addLink("/t/abs-file", "/elsewhere/c.txt");

  ASSERT_TRUE(client->Pull("/t", (tmp / "out").string()));
  // Three of the missing links lead to folders and "dangling" leads nowhere. The two links to
  // files arrive under the link's own name, holding the target's contents.
  EXPECT_EQ(localNames(tmp / "out"), (std::vector<std::string>{"a.txt", "abs-file", "sub", "to-file"}));
  EXPECT_EQ(readLocal(tmp / "out/to-file"), "alpha");
  EXPECT_EQ(readLocal(tmp / "out/abs-file"), "gamma");
  EXPECT_EQ(localNames(tmp / "out/sub"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(fs->openFiles(), 0u);
}

TEST_F(AfcTreeTest, PullOfAPickedLinkToAFolder) {
  fs->addFile("/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
  fs->addLink("/Photos", "DCIM");
  // Names the same folder as "/Photos" but by an absolute path; only that difference decides
  // whether the pull is allowed.
  fs->addLink("/Far", "/DCIM");
  fs->addFile("/Downloads/r.txt", "r");

  // Picked alone, the alias is pulled as its folder, under the name the user picked.
  ASSERT_TRUE(client->Pull("/Photos", (tmp / "Photos").string()));
  EXPECT_EQ(readLocal(tmp / "Photos/100APPLE/IMG_0001.JPG"), "jpeg");
  // Inside a pulled tree it is left out, so the same photos are not copied twice.
  ASSERT_TRUE(client->Pull("/", (tmp / "all").string()));
  EXPECT_EQ(localNames(tmp / "all"), (std::vector<std::string>{"DCIM", "Downloads"}));
  // An absolute target cannot be followed into a folder.
  Status far = client->Pull("/Far", (tmp / "Far").string());
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().text().find("leads outside the file area"), std::string::npos) << far.error().text();
  // The refusal comes before the local folder is made, so no empty "Far" is left behind.
  EXPECT_FALSE(fsys::exists(tmp / "Far"));
}

TEST_F(AfcTreeTest, PullRefusesDeviceNamesThatLeaveTheFolder) {
  for (std::string bad : {"../escaped", "a/b", "/abs", "sub/../../escaped"}) {
    SCOPED_TRACE(bad);
    TearDown();
    SetUp();
    fs->addDir("/t");
    // These files really exist at the places the bad names lead to: "/t" joined with "../escaped"
    // cleans to "/escaped". A pull without the name check would find data to copy, so the test
    // cannot pass merely because the device file was missing.
    fs->addFile("/escaped", "device file");
    fs->addFile("/abs", "device file");
    fs->addFile("/t/a/b", "device file");
    // Copies "bad", because the handler stays installed until the next round's TearDown, after
    // this loop variable is gone.
    server().intercept = [bad](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
      if (r.opcode == kOpReadDir && r.path == "/t") return fakes::AfcReply::names({bad});
      return std::nullopt;
    };
    // Pulls one level deeper than usual, so that a file escaping through "../escaped" would land
    // in "root" and show up in the listings below. The folder "out" itself is already made when
    // the bad name is met.
    Status r = client->Pull("/t", (tmp / "root/out").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("refusing device entry name"), std::string::npos) << r.error().text();
    EXPECT_EQ(localNames(tmp / "root"), std::vector<std::string>{"out"});
    EXPECT_TRUE(localNames(tmp / "root/out").empty());
    EXPECT_EQ(localNames(tmp), std::vector<std::string>{"root"});
  }
}

TEST_F(AfcTreeTest, PullDoesNotWriteThroughALocalLinkOutOfTheFolder) {
  fs->addFile("/t/sub/f", "payload");
  fsys::create_directories(tmp / "out");
  fsys::create_directories(tmp / "elsewhere");
  // The device names are harmless here. The way out is the local link: creating "out/sub/f"
  // through it would put the file in "elsewhere".
  fsys::create_directory_symlink(tmp / "elsewhere", tmp / "out/sub");
  Status r = client->Pull("/t", (tmp / "out").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errUnsafePath)) << r.error().text();
  EXPECT_TRUE(localNames(tmp / "elsewhere").empty());
}

TEST_F(AfcTreeTest, PullReportsAFailedLocalCommitAndLeavesNoPartialFile) {
  fs->addFile("/f", "data");
  writeLocal(tmp / "target/keep", "x");  // a non-empty folder cannot be replaced by the copy
  Status r = client->PullSingleFile("/f", (tmp / "target").string());
  ASSERT_FALSE(r);
  // Lists the folder around the target, where a temporary copy left behind by the failed
  // replacement would be visible.
  EXPECT_EQ(localNames(tmp), std::vector<std::string>{"target"});
  EXPECT_EQ(readLocal(tmp / "target/keep"), "x");
}

TEST_F(AfcTreeTest, InterruptedPullKeepsTheOldLocalFile) {
  fs->addFile("/f", std::string(300000, 'n'));
  writeLocal(tmp / "f", "old");
  int reads = 0;
  server().intercept = [&](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
    // The counter rises only on read requests. Failing the third one means some data has already
    // arrived, so the old file survives only if the copy is kept apart until it is complete. The
    // 300000 bytes must need at least three reads for this to trigger.
    if (r.opcode == kOpFileRead && ++reads == 3) return fakes::AfcReply::status(kStatusIoError);
    return std::nullopt;
  };
  Status r = client->Pull("/f", (tmp / "f").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isAfcCode(r.error(), kStatusIoError));
  EXPECT_EQ(readLocal(tmp / "f"), "old");
  EXPECT_EQ(localNames(tmp), std::vector<std::string>{"f"});
  EXPECT_EQ(fs->openFiles(), 0u);
}

TEST_F(AfcTreeTest, LargeFilesCopyBothWaysInChunks) {
  // Large enough for the copy that reads ahead while it writes.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // The first term alone repeats every 256 bytes, so swapped chunks would look the same. The
  // second adds 1 for each 4096-byte block, which keeps blocks distinct until the pattern repeats
  // after 1 MiB.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 13 + (i >> 12));
  fs->addFile("/big.bin", big);
  ASSERT_TRUE(client->Pull("/big.bin", (tmp / "big.bin").string()));
  EXPECT_EQ(readLocal(tmp / "big.bin"), big);
  ASSERT_TRUE(client->Push((tmp / "big.bin").string(), "/back.bin"));
  EXPECT_EQ(fs->contents("/back.bin"), toBytes(big));
  for (auto& r : requests(kOpFileRead)) {
    Cursor c(r.data);
    // Skips the 8-byte file handle; the next word is the length asked for. It is a full chunk even
    // near the end of the file, where the service has less to give.
    c.skip(8);
    EXPECT_EQ(c.le64(), kChunkSize);
  }
  for (auto& w : requests(kOpFileWrite)) EXPECT_LE(w.payloadSize, kChunkSize);
  EXPECT_EQ(fs->openFiles(), 0u);
}

TEST_F(AfcTreeTest, LargeCopiesStopAtTheFirstFailure) {
  std::string big(3 * 1024 * 1024, 'q');
  fs->addFile("/big.bin", big);
  writeLocal(tmp / "big.bin", "old");
  // The read case has to come first: its failed pull must leave "old" in place, and only then is
  // that file replaced by the large source for the push.
  for (uint64_t op : {kOpFileRead, kOpFileWrite}) {
    SCOPED_TRACE(op);
    int seen = 0;
    server().intercept = [&, op](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
      // Nine requests are answered normally and the tenth is refused while later ones may already
      // be under way. That is why the push below may reach 10 + 7 = 17 writes.
      if (r.opcode == op && ++seen == 10) return fakes::AfcReply::status(kStatusIoError);
      return std::nullopt;
    };
    Status r = op == kOpFileRead ? client->Pull("/big.bin", (tmp / "big.bin").string())
                                 : client->Push((tmp / "big.bin").string(), "/up.bin");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isAfcCode(r.error(), kStatusIoError)) << r.error().text();
    EXPECT_EQ(fs->openFiles(), 0u);
    if (op == kOpFileRead) {
      EXPECT_EQ(readLocal(tmp / "big.bin"), "old");
      EXPECT_EQ(localNames(tmp), std::vector<std::string>{"big.bin"});
      writeLocal(tmp / "big.bin", big);  // the source of the push
    } else {
      // The refused chunk and at most the seven sent behind it before its answer came back.
      EXPECT_LE(requests(kOpFileWrite).size(), 17u);
    }
    // Every answer still on the way was read: the next request gets its own answer.
    EXPECT_TRUE(client->Stat("/big.bin"));
  }
}

// Push -------------------------------------------------------------------------------------------

TEST_F(AfcTreeTest, PushFileIntoAnExistingDirectoryOrToAnExactPath) {
  writeLocal(tmp / "note.txt", "hello");
  fs->addDir("/Docs");
  // "/Docs" is an existing folder, so the local file name is added to it. "/Docs/renamed.txt" does
  // not exist yet and is taken as the exact destination.
  ASSERT_TRUE(client->Push((tmp / "note.txt").string(), "/Docs"));
  EXPECT_EQ(fs->contents("/Docs/note.txt"), toBytes("hello"));
  ASSERT_TRUE(client->Push((tmp / "note.txt").string(), "/Docs/renamed.txt"));
  EXPECT_EQ(fs->contents("/Docs/renamed.txt"), toBytes("hello"));
  EXPECT_EQ(fs->openFiles(), 0u);
}

TEST_F(AfcTreeTest, PushFolderCopiesItsContentsIntoTheDevicePath) {
  std::string big(150000, 'b');
  writeLocal(tmp / "A/one.txt", "1");
  writeLocal(tmp / "A/inner/two.bin", big);
  fsys::create_directories(tmp / "A/empty");
  // "/X" becomes the copy of "A" itself, without an "A" below it, unlike a single file, whose name
  // is added when the destination is a folder.
  ASSERT_TRUE(client->Push((tmp / "A").string(), "/X"));
  EXPECT_EQ(fs->contents("/X/one.txt"), toBytes("1"));
  EXPECT_EQ(fs->contents("/X/inner/two.bin"), toBytes(big));
  EXPECT_TRUE(fs->isDir("/X/empty"));
  EXPECT_FALSE(fs->exists("/X/A"));
  // Entries go in name order, each write at most one chunk.
  for (auto& w : requests(kOpFileWrite)) EXPECT_LE(w.payloadSize, kChunkSize);
}

TEST_F(AfcTreeTest, PushDoesNotFollowLinksToFoldersOrOutOfTheFolder) {
  writeLocal(tmp / "A/real.txt", "inside");
  writeLocal(tmp / "outside/secret.txt", "outside");
  // Points back at its own folder, so following it would go down through "loop/loop/..." without
  // end.
  fsys::create_directory_symlink(".", tmp / "A/loop");
  fsys::create_directory_symlink(tmp / "outside", tmp / "A/outdir");
  fsys::create_symlink(tmp / "outside/secret.txt", tmp / "A/outfile");
  // The one link whose target is a regular file inside the pushed folder, and therefore the only
  // one to be copied.
  fsys::create_symlink("real.txt", tmp / "A/infile");
  fsys::create_symlink("missing", tmp / "A/dangling");
  ASSERT_TRUE(client->Push((tmp / "A").string(), "/X"));
  std::vector<std::string> names;
  ASSERT_TRUE(fs->list("/X", names) == 0);
  // The simulated tree lists "." and ".." as well, so they belong to the expected names.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "infile", "real.txt"}));
  EXPECT_EQ(fs->contents("/X/infile"), toBytes("inside"));
}

TEST_F(AfcTreeTest, PushOfALinkGivenByTheUserFollowsIt) {
  writeLocal(tmp / "real/f.txt", "x");
  fsys::create_directory_symlink(tmp / "real", tmp / "chosen");
  // The rule against links to folders applies to entries found inside a tree. The path handed to
  // Push is resolved first, since the user named it.
  ASSERT_TRUE(client->Push((tmp / "chosen").string(), "/X"));
  EXPECT_EQ(fs->contents("/X/f.txt"), toBytes("x"));
}

TEST_F(AfcTreeTest, PushReportsAFailedDeviceClose) {
  writeLocal(tmp / "f", "data");
  // The data itself is accepted and only the close fails. If Push dropped that status, a file the
  // device could not store would be reported as copied. The empty path matches any request, so
  // every close is refused.
  refuse(kOpFileClose, "", kStatusNoSpaceLeft);
  Status r = client->Push((tmp / "f").string(), "/f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isAfcCode(r.error(), kStatusNoSpaceLeft)) << r.error().text();
}

TEST_F(AfcTreeTest, PushFailures) {
  Status missing = client->Push((tmp / "none").string(), "/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("afc: push: examine local path: stat ", 0), 0u) << missing.error().text();
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);

  writeLocal(tmp / "A/f", std::string(100000, 'z'));
  // The folder "/X" can still be made; the failure comes on the first write, when a device file is
  // already open.
  refuse(kOpFileWrite, "", kStatusNoSpaceLeft);
  Status full = client->Push((tmp / "A").string(), "/X");
  ASSERT_FALSE(full);
  EXPECT_TRUE(isAfcCode(full.error(), kStatusNoSpaceLeft));
  EXPECT_EQ(requests(kOpFileClose).size(), 1u);  // the device file is closed on failure too
  EXPECT_EQ(fs->openFiles(), 0u);

  // Stacks on top of the write refusal above. It has to wait until after the push to "/X", which
  // needs to make a folder in order to reach its write.
  refuse(kOpMakeDir, "", kStatusPermDenied);
  Status denied = client->Push((tmp / "A").string(), "/Y");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(isAfcCode(denied.error(), kStatusPermDenied));
}

TEST_F(AfcTreeTest, PushRefusesAPickedPathThatIsNeitherFileNorFolderBeforeReadingIt) {
  std::string fifo = (tmp / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fsys::create_symlink(fifo, tmp / "link-to-pipe");
  // Opening a FIFO for reading would wait for a writer, /dev/zero would never end.
  for (std::string path : {fifo, (tmp / "link-to-pipe").string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Status r = client->Push(path, "/X");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("neither a regular file nor a folder"), std::string::npos) << r.error().text();
  }
  // No open request was sent for any of the three paths, so a refused source does not leave an
  // empty file on the device.
  EXPECT_TRUE(requests(kOpFileOpen).empty());

  // Inside a folder the same entry is skipped and the rest goes.
  writeLocal(tmp / "A/f.txt", "f");
  // The same kind of entry that is an error when picked directly must not fail the whole folder.
  ASSERT_EQ(::mkfifo((tmp / "A/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(client->Push((tmp / "A").string(), "/A"));
  std::vector<std::string> names;
  ASSERT_EQ(fs->list("/A", names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f.txt"}));
}

// Detailed listing -------------------------------------------------------------------------------

TEST_F(AfcTreeTest, ListFilesDetailPatterns) {
  fs->addFile("/cr/b.ips", "12");
  fs->addFile("/cr/a.ips", "1");
  fs->addFile("/cr/c.log", "123");
  fs->addFile("/cr/gone.ips", "");
  fs->addDir("/cr/Retired");
  // The name is still listed but its details are not found, as when a file vanishes between the
  // two requests. Such an entry is left out of the result and does not fail the listing.
  refuse(kOpGetFileInfo, "/cr/gone.ips", kStatusObjectNotFound);

  auto names = [](const std::vector<AfcFileInfo>& v) {
    std::vector<std::string> out;
    for (auto& i : v) out.push_back(i.Name);
    return out;
  };
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  };
  // "Retired" comes first because capitals sort before small letters by byte value. The malformed
  // "[" gives an empty, successful listing here, although matchPattern itself reports an error for
  // it.
  Case cases[] = {
      {"*", {"Retired", "a.ips", "b.ips", "c.log"}},
      {"*.ips", {"a.ips", "b.ips"}},
      {"[ab].*", {"a.ips", "b.ips"}},
      {"?.log", {"c.log"}},
      {"[", {}},
  };
  for (auto& c : cases) {
    auto r = client->ListFilesDetail("/cr", c.pattern);
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(names(*r), c.want) << c.pattern;
  }
  // The trailing slash must make no difference. The second result is "b.ips", whose contents "12"
  // give the size 2.
  auto all = client->ListFilesDetail("/cr/", "*.ips");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Size, 2);
  EXPECT_EQ((*all)[1].Type, "S_IFREG");

  auto missing = client->ListFilesDetail("/none", "*");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isAfcCode(missing.error(), kStatusObjectNotFound));
}

TEST_F(AfcTreeTest, ListFilesDetailOfAnEmptyDirectoryTextStatsFromTheRoot) {
  fs->addFile("/x", "");
  auto r = client->ListFilesDetail("", "*");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  auto stats = requests(kOpGetFileInfo);
  ASSERT_EQ(stats.size(), 1u);
  // joinPath gives plain "x" for an empty folder text, as the SlashPaths test shows, yet the path
  // requested here has to be "/x".
  EXPECT_EQ(stats[0].path, "/x");
}

// Tree view --------------------------------------------------------------------------------------

std::string treeView(AfcClient& c, const std::string& path, Status* result = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  // Collects the output in a buffer that grows as needed. The pointer and the length are
  // dependable only after a flush or close, so the stream is closed before the string is built.
  // The buffer then belongs to the caller and has to be freed.
  std::FILE* out = open_memstream(&buf, &len);
  Status r = c.TreeView(path, "", true, out);
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  if (result) *result = r;
  return s;
}

TEST_F(AfcTreeTest, TreeViewOfOneFile) {
  fs->addFile("/d/f", "");
  EXPECT_EQ(treeView(*client, "/d"), "`-- d/\n    `-- f\n");
}

TEST_F(AfcTreeTest, TreeViewGolden) {
  fs->addFile("/r/a/x", "");
  fs->addFile("/r/a/y/deep", "");
  fs->addFile("/r/b.txt", "");
  fs->addDir("/r/c");
  fs->addLink("/r/d", "a");
  // Each level adds four columns: blanks below a last entry, a bar and three blanks below any
  // other. For "deep" these are blanks for "r", a bar for "a" and blanks for "y", followed by its
  // own branch. The link "d" is printed like a file and not entered.
  EXPECT_EQ(treeView(*client, "/r/"),
            "`-- r/\n"
            "    |-- a/\n"
            "    |   |-- x\n"
            "    |   `-- y/\n"
            "    |       `-- deep\n"
            "    |-- b.txt\n"
            "    |-- c/\n"
            "    `-- d\n");
}

TEST_F(AfcTreeTest, TreeViewStopsAtTheFirstFailure) {
  fs->addFile("/r/a", "");
  fs->addFile("/r/b", "");
  refuse(kOpGetFileInfo, "/r/a", kStatusPermDenied);
  Status r;
  // The root's line is written before its entries are examined, so it remains in the output. "b"
  // is never printed, because the failure on "a" ends the view.
  EXPECT_EQ(treeView(*client, "/r", &r), "`-- r/\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isAfcCode(r.error(), kStatusPermDenied));
}

}  // namespace
}  // namespace tovrax
