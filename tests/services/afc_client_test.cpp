// File-service operations against the simulated service: listings, stat, device information, open
// files with their 64 KiB chunks, whole-file helpers and locks.
#include <thread>

#include "services/afc_fixture.h"

namespace tovrax {
namespace {

using namespace afc;

// Fills n bytes so that a lost, repeated or swapped 64 KiB chunk changes the contents. Since i *
// 31 alone repeats every 256 bytes, all chunks would look alike; the i >> 16 term shifts each one
// by its index. Byte 0 is 0, while byte 65536 is 0 + 1 = 1.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + (i >> 16));
  return b;
}

// Decodes one little-endian 64-bit field at a byte offset of a recorded request. The tests use it
// for the file number at 0 and the requested length at 8 of a read, and for the mode at 0 of an
// open.
uint64_t le64At(const Bytes& b, size_t at) {
  Cursor c(ByteView(b).subspan(at));
  return c.le64();
}

using AfcClientTest = AfcFixture;

TEST_F(AfcClientTest, ListReturnsDeviceOrderWithoutDots) {
  fs->addFile("/d/b", "1");
  fs->addFile("/d/a", "2");
  // An intercept that returns a reply answers in place of the simulated service; nullopt lets the
  // request through. The names are deliberately unsorted, so a client that sorted them would fail
  // here.
  server().intercept = [](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
    if (r.opcode == kOpReadDir) return fakes::AfcReply::names({"z", ".", "a", "..", "m"});
    return std::nullopt;
  };
  auto names = client->List("/d");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"z", "a", "m"}));
}

TEST_F(AfcClientTest, ListOfMissingDirectoryIsObjectNotFound) {
  auto names = client->List("/nope");
  ASSERT_FALSE(names);
  EXPECT_TRUE(isAfcCode(names.error(), kStatusObjectNotFound));
}

TEST_F(AfcClientTest, StatOfEachEntryType) {
  fs->addFile("/d/f.txt", "hello");
  fs->addLink("/d/l", "f.txt");
  fs->setTimes("/d/f.txt", 111, 222);
  auto f = client->Stat("/d/f.txt");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Name, "f.txt");
  EXPECT_EQ(f->Type, "S_IFREG");
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->Nlink, 1);
  // Octal: the regular-file type bits 0100000 plus the permissions 0644.
  EXPECT_EQ(f->Mode, 0100644u);
  EXPECT_EQ(f->MTimeNs, 111);
  EXPECT_EQ(f->BTimeNs, 222);

  auto d = client->Stat("/d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDir());
  EXPECT_EQ(d->Name, "d");

  auto l = client->Stat("/d/l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsLink());
  // The target comes back as stored in the link, relative, not resolved to /d/f.txt.
  EXPECT_EQ(l->LinkTarget, "f.txt");

  auto missing = client->Stat("/d/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isAfcCode(missing.error(), kStatusObjectNotFound));
}

// A successful reply with no key/value pairs is not an error. The name is taken from the last
// element of the requested path, so "/x/y" still gives "y", and every other field keeps its
// default.
TEST_F(AfcClientTest, StatSucceedsWithoutPairs) {
  server().intercept = [](const fakes::AfcRequest&) { return std::optional(fakes::AfcReply{kOpData, {}, {}}); };
  auto info = client->Stat("/x/y");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (AfcFileInfo{.Name = "y"}));
}

TEST_F(AfcClientTest, DeviceInfo) {
  // The total needs more than 32 bits, so a client that narrowed the value on the way would fail
  // the comparison.
  fs->setDeviceInfo("iPad13,4", 500000000000ULL, 123456789ULL, 8192);
  auto info = client->DeviceInfo();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (AfcDeviceInfo{"iPad13,4", 500000000000ULL, 123456789ULL, 8192}));
}

TEST_F(AfcClientTest, ReadAsksForAtMostOneChunkAndEndsWithEmptyPayload) {
  fs->addFile("/f", Bytes(100, 9));
  auto f = client->Open("/f", kModeReadOnly);
  ASSERT_TRUE(f) << f.error().text();
  // Larger than one 65536-byte chunk, so the length in the request shows the client's cap rather
  // than the buffer's size.
  Bytes buf(100000);
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  auto end = f->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);  // end of file
  // An empty buffer also yields 0, without a request. A caller that passes one therefore can't
  // tell the result from end of file.
  auto none = f->Read(std::span<uint8_t>());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(f->Close());

  auto reads = requests(kOpFileRead);
  ASSERT_EQ(reads.size(), 2u);  // the empty buffer sent nothing
  EXPECT_EQ(le64At(reads[0].data, 0), f->handle());
  EXPECT_EQ(le64At(reads[0].data, 8), 65536u);
}

TEST_F(AfcClientTest, ReadDropsPayloadBeyondTheBuffer) {
  server().intercept = [](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
    if (r.opcode == kOpFileRead) return fakes::AfcReply{kOpData, {}, Bytes{1, 2, 3, 4, 5}};
    return std::nullopt;
  };
  // The file object is built straight on a made-up number, with no open request. That works
  // because the intercept answers each read whatever number it carries.
  AfcFile f(client.get(), 7);
  uint8_t buf[3];
  // Five bytes arrive for a buffer of three: the first three are stored and counted, and the last
  // two are consumed and discarded.
  auto n = f.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf[2], 3);
  // The stream stays in step: the next exchange gets its own reply.
  server().intercept = nullptr;
  EXPECT_TRUE(client->MkDir("/ok"));
}

TEST_F(AfcClientTest, WriteSendsChunksOfAtMost64KiB) {
  // One byte more than a chunk: the write must split into 65536 + 1, the smallest case that needs
  // a second packet.
  Bytes data = pattern(65537);
  auto f = client->Open("/w", kModeWriteTruncate);
  ASSERT_TRUE(f);
  size_t written = 0;
  ASSERT_TRUE(f->Write(data, &written));
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(f->Close());
  auto writes = requests(kOpFileWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].payloadSize, 65536u);
  EXPECT_EQ(writes[1].payloadSize, 1u);
  EXPECT_EQ(fs->contents("/w"), data);
}

TEST_F(AfcClientTest, FailedChunkReportsTheBytesAcceptedBeforeIt) {
  int seen = 0;
  server().intercept = [&](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
    // The counter moves only for write requests, because && stops at the opcode test for the
    // others. The first write passes through and the second is refused.
    if (r.opcode == kOpFileWrite && ++seen == 2) return fakes::AfcReply::status(kStatusNoSpaceLeft);
    return std::nullopt;
  };
  auto f = client->Open("/w", kModeWriteTruncate);
  ASSERT_TRUE(f);
  size_t written = 0;
  Status r = f->Write(pattern(65537), &written);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isAfcCode(r.error(), kStatusNoSpaceLeft));
  // The count is filled in even though the call failed. It holds the first full chunk and leaves
  // out the refused last byte, so a caller knows how far the file got.
  EXPECT_EQ(written, 65536u);
}

// Opening with truncation already empties the file, so no write packet is needed to replace the
// old contents with nothing.
TEST_F(AfcClientTest, WriteAllOfNothingOpensAndClosesOnly) {
  fs->addFile("/w", "old contents");
  ASSERT_TRUE(client->WriteAll("/w", {}));
  EXPECT_EQ(fs->contents("/w"), Bytes{});
  auto opens = requests(kOpFileOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(le64At(opens[0].data, 0), kModeWriteTruncate);
  EXPECT_EQ(requests(kOpFileWrite).size(), 0u);
  EXPECT_EQ(requests(kOpFileClose).size(), 1u);
}

// The data was accepted, but success may be reported only once the close has succeeded too.
// Dropping the close status would hide this error from the caller.
TEST_F(AfcClientTest, WriteAllReportsAFailedClose) {
  refuse(kOpFileClose, "", kStatusIoError);
  Status r = client->WriteAll("/w", toBytes("data"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isAfcCode(r.error(), kStatusIoError));
}

TEST_F(AfcClientTest, ReadAllAndWriteAllRoundTrip) {
  // 200000 is 3 * 65536 + 3392, so the round trip covers several full chunks and a partial last
  // one.
  Bytes data = pattern(200000);
  ASSERT_TRUE(client->WriteAll("/big", data));
  auto back = client->ReadAll("/big");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);
  EXPECT_EQ(fs->openFiles(), 0u);

  auto missing = client->ReadAll("/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isAfcCode(missing.error(), kStatusObjectNotFound));
}

// The caller gets the read's own error, and the file is still closed exactly once, so a failed
// read leaves no open file behind in the service.
TEST_F(AfcClientTest, ReadAllClosesTheFileWhenAReadFails) {
  fs->addFile("/f", "abc");
  refuse(kOpFileRead, "", kStatusReadError);
  auto r = client->ReadAll("/f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isAfcCode(r.error(), kStatusReadError));
  EXPECT_EQ(requests(kOpFileClose).size(), 1u);
  EXPECT_EQ(fs->openFiles(), 0u);
}

// A lock belongs to one open file, not to the client or the path: both files come from the same
// client and name the same path, yet they exclude each other.
TEST_F(AfcClientTest, LockHeldElsewhereWouldBlock) {
  fs->addFile("/lock", "");
  auto a = client->Open("/lock", kModeReadWrite);
  auto b = client->Open("/lock", kModeReadWrite);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Lock(kLockExclusive | kLockNonBlocking));
  Status held = b->Lock(kLockExclusive | kLockNonBlocking);
  ASSERT_FALSE(held);
  EXPECT_TRUE(isAfcCode(held.error(), kStatusOpWouldBlock));
  ASSERT_TRUE(a->Lock(kLockUnlock | kLockNonBlocking));
  EXPECT_TRUE(b->Lock(kLockExclusive | kLockNonBlocking));
  // LockFile is refused while b holds the lock. Closing b gives the lock up without an explicit
  // unlock, so the same call then succeeds, although a is still open.
  EXPECT_FALSE(client->LockFile("/lock", kLockExclusive | kLockNonBlocking));
  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(client->LockFile("/lock", kLockExclusive | kLockNonBlocking));
  ASSERT_TRUE(a->Close());
}

TEST_F(AfcClientTest, PathOperations) {
  // Neither /a nor /a/b exists yet; a single call creates the whole chain.
  ASSERT_TRUE(client->MkDir("/a/b/c"));
  EXPECT_TRUE(fs->isDir("/a/b/c"));
  ASSERT_TRUE(client->WriteAll("/a/f", toBytes("x")));
  ASSERT_TRUE(client->Rename("/a/f", "/a/b/g"));
  EXPECT_EQ(fs->contents("/a/b/g"), toBytes("x"));
  // The target is resolved from the link's own directory: "b/g" in /a/l leads to /a/b/g.
  ASSERT_TRUE(client->MakeLink(kLinkSymbolic, "b/g", "/a/l"));
  EXPECT_EQ(fs->contents("/a/l"), toBytes("x"));
  ASSERT_TRUE(client->SetFileTime("/a/b/g", 5000));
  EXPECT_EQ(client->Stat("/a/b/g")->MTimeNs, 5000);

  // Remove takes a single entry and refuses a directory that still holds something, here c and g.
  // RemoveAll below deletes the whole subtree but leaves the parent /a.
  Status notEmpty = client->Remove("/a/b");
  ASSERT_FALSE(notEmpty);
  EXPECT_TRUE(isAfcCode(notEmpty.error(), kStatusDirNotEmpty));
  ASSERT_TRUE(client->Remove("/a/l"));
  EXPECT_FALSE(fs->exists("/a/l"));
  ASSERT_TRUE(client->RemoveAll("/a/b"));
  EXPECT_FALSE(fs->exists("/a/b"));
  EXPECT_TRUE(fs->exists("/a"));
}

TEST_F(AfcClientTest, TruncateCutsTheFile) {
  fs->addFile("/f", "0123456789");
  auto f = client->Open("/f", kModeReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Truncate(4));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(fs->contents("/f"), toBytes("0123"));
}

TEST_F(AfcClientTest, ConcurrentUsersEachGetTheirOwnReplies) {
  // Each thread gets a file of a different size, 1000 to 4000 bytes, so a reply handed to the
  // wrong thread shows up as a wrong size.
  for (int t = 0; t < 4; t++) fs->addFile("/f" + std::to_string(t), std::string(size_t(t + 1) * 1000, 'x'));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        auto info = client->Stat("/f" + std::to_string(t));
        if (!info || info->Size != (t + 1) * 1000) bad++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Packet numbers reach the service in increasing order.
  auto all = server().requests();
  // Numbering starts at 1, so the request at index i carries i + 1. A gap, a repeat or a
  // reordering between threads breaks the match.
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].number, i + 1);
}

TEST_F(AfcClientTest, OpenFileWorksWithTheGenericStreamRoutines) {
  // 150000 bytes are more than two chunks, so the generic reader has to loop over at least three
  // reads.
  Bytes data = pattern(150000);
  fs->addFile("/f", data);
  auto f = client->Open("/f", kModeReadOnly);
  ASSERT_TRUE(f);
  // The stream takes over closing: the single close request counted below comes from the stream's
  // first close(), and the second succeeds without sending another.
  AfcFileStream in(*f);
  auto all = readAll(in, 1 << 20);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, data);
  ASSERT_TRUE(in.close());
  ASSERT_TRUE(in.close());  // once only
  EXPECT_EQ(requests(kOpFileClose).size(), 1u);

  auto g = client->Open("/g", kModeWriteTruncate);
  ASSERT_TRUE(g);
  AfcFileStream out(*g);
  ASSERT_TRUE(writeAll(out, "written"));
  ASSERT_TRUE(out.close());
  EXPECT_EQ(fs->contents("/g"), toBytes("written"));
}

// After Close, an operation fails with errClosed instead of a status from the service.
TEST_F(AfcClientTest, CloseClosesTheStream) {
  ASSERT_TRUE(client->Close());
  Status r = client->MkDir("/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().text();
}

}  // namespace
}  // namespace tovrax
