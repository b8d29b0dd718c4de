/*
 * Exercises byte streams over socket pairs, memory pipes, Unix sockets and TCP. The PairTest cases
 * run once per kind of pair and pin the shared contract: end of data, deadlines, close and
 * cancellation. The later tests cover the helpers that read whole messages, the listeners and
 * dialers, and the exact error texts and errno values. Blocking calls run on a second thread or
 * against a peer that has already written and closed, and results written by a thread are read
 * only after its join.
 */
#include "base/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace tovrax {
namespace {

using namespace std::chrono_literals;

std::string tempDir() {
  // A writable array, because mkdtemp replaces the six X in place.
  char tmpl[] = "/tmp/tovrax-stream-XXXXXX";
  return mkdtemp(tmpl);
}

// Both kinds of connected pair must behave alike.
struct PairKind {
  const char* name;
  std::pair<StreamPtr, StreamPtr> (*make)();
};

std::pair<StreamPtr, StreamPtr> makeSockets() { return socketPair().value(); }
std::pair<StreamPtr, StreamPtr> makePipe() { return memoryPipe(16); }

class PairTest : public ::testing::TestWithParam<PairKind> {};

TEST_P(PairTest, BytesArriveInOrderAndEndReadsZero) {
  auto [a, b] = GetParam().make();
  std::string big(1000, 'x');
  // Neighbouring bytes differ (index 25 is 'z', 26 is 'a' again), so swapped or lost bytes show up
  // in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The writer has its own thread because a pair that holds less than 1000 bytes blocks it until
  // readAll drains some. Its close is what lets readAll finish.
  std::thread w([&, &a = a] {
    ASSERT_TRUE(writeAll(*a, big));
    a->close();
  });
  Bytes got = readAll(*b, 1 << 20).value();
  w.join();
  EXPECT_EQ(toString(got), big);
  uint8_t c;
  // The end is lasting: a further read gives 0 again, not an error.
  EXPECT_EQ(b->read({&c, 1}).value(), 0u);
}

// An end before the first byte is a plain EOF; an end after 2 of the 4 bytes is an unexpected one.
// Callers can so tell a finished peer from a cut message.
TEST_P(PairTest, ReadFullTellsEofFromUnexpectedEof) {
  {
    auto [a, b] = GetParam().make();
    a->close();
    uint8_t buf[4];
    EXPECT_TRUE(readFull(*b, buf).error().is(errEOF));
  }
  {
    auto [a, b] = GetParam().make();
    ASSERT_TRUE(writeAll(*a, "ab"));
    a->close();
    uint8_t buf[4];
    Status st = readFull(*b, buf);
    EXPECT_TRUE(st.error().is(errUnexpectedEOF));
    EXPECT_EQ(st.error().text(), "unexpected EOF");
  }
}

TEST_P(PairTest, ReadDeadlineTimesOutAndCanBeCleared) {
  auto [a, b] = GetParam().make();
  ASSERT_TRUE(b->setReadDeadline(std::chrono::steady_clock::now() + 20ms));
  uint8_t buf[1];
  auto r = b->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos);

  // The deadline is a point in time that has now passed, so without clearing it the next read
  // would time out as well.
  ASSERT_TRUE(b->setReadDeadline(noDeadline));
  ASSERT_TRUE(writeAll(*a, "z"));
  EXPECT_EQ(b->read(buf).value(), 1u);
}

TEST_P(PairTest, DeadlineSetWhileBlockedWakesReader) {
  auto [a, b] = GetParam().make();
  // Starts as a success, so the failure asserted below must have come from the thread.
  Result<size_t> r = size_t{0};
  std::thread t([&, &b = b] {
    uint8_t buf[1];
    r = b->read(buf);
  });
  // Gives the reader time to block. Should it start late, it meets a deadline already past and
  // still times out.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b->setReadDeadline(std::chrono::steady_clock::now()));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
}

TEST_P(PairTest, CloseFromAnotherThreadWakesBlockedRead) {
  auto [a, b] = GetParam().make();
  Result<size_t> r = size_t{0};
  std::thread t([&, &b = b] {
    uint8_t buf[8];
    r = b->read(buf);
  });
  std::this_thread::sleep_for(10ms);
  // Closes the reader's own end, which is an error for the read. Closing a instead would give the
  // normal end, 0 bytes.
  b->close();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed));
  EXPECT_NE(r.error().text().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(b->write(asBytes("x")).error().is(errClosed));
}

TEST_P(PairTest, CancelledContextWakesReadOnSilentPeer) {
  auto [a, b] = GetParam().make();
  Context ctx = Context::background().withCancel();
  // Kept in a variable so that the hook is in place while the read blocks. Being declared after
  // the pair, it is destroyed before the stream it refers to.
  CancelHook guard = closeOnCancel(ctx, *b);
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  uint8_t buf[8];
  auto r = b->read(buf);
  canceller.join();
  ASSERT_FALSE(r);
  // The read itself only sees a closed stream; the cancellation has to be asked from the context.
  EXPECT_TRUE(r.error().is(errClosed));
  EXPECT_TRUE(ctx.err().error().is(errCanceled));
}

TEST_P(PairTest, WriteDeadlineWhenPeerDoesNotRead) {
  auto [a, b] = GetParam().make();
  ASSERT_TRUE(a->setWriteDeadline(std::chrono::steady_clock::now() + 20ms));
  std::string chunk(1 << 20, 'q');
  Status st = ok();
  // One deadline covers the whole loop. The peer never reads, so the writes must stall within 64
  // chunks of 1 MiB, and the loop stops at the first error.
  for (int i = 0; i < 64 && st; ++i) st = a->write(asBytes(chunk));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errTimeout));
}

// The last argument turns the name field into the test name's suffix, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(Kinds, PairTest,
                         ::testing::Values(PairKind{"sockets", makeSockets}, PairKind{"pipe", makePipe}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, ReadExactlyGrowsWithArrivingData) {
  auto [a, b] = socketPair().value();
  ASSERT_TRUE(writeAll(*a, "hello"));
  a->close();
  EXPECT_EQ(toString(readExactly(*b, 5).value()), "hello");
  auto [c, d] = socketPair().value();
  ASSERT_TRUE(writeAll(*c, "hi"));
  c->close();
  // A peer that claims a huge length but sends little does not make us allocate it all.
  EXPECT_TRUE(readExactly(*d, size_t{1} << 40).error().is(errUnexpectedEOF));
}

TEST(Stream, ReadAllRefusesMoreThanCap) {
  auto [a, b] = memoryPipe();
  ASSERT_TRUE(writeAll(*a, "0123456789"));
  a->close();
  // Ten bytes against a cap of 9: going over is an error, not a shortened result.
  EXPECT_FALSE(readAll(*b, 9));
}

TEST(Stream, PipeWriteAfterPeerClosedIsBrokenPipe) {
  auto [a, b] = memoryPipe();
  b->close();
  Status st = a->write(asBytes("x"));
  ASSERT_FALSE(st);
  // The in-memory pipe has no system call behind it, yet reports the same errno as a broken socket
  // would.
  EXPECT_EQ(errnoOf(st.error()), EPIPE);
}

TEST(Stream, UnixDialListenAccept) {
  std::string dir = tempDir();
  std::string path = dir + "/sock";
  auto l = listenUnix(path).value();
  // The listener exists before the thread starts, so the dial can connect even if accept has not
  // been reached yet.
  std::thread server([&] {
    auto s = l->accept().value();
    uint8_t buf[4];
    // A failed ASSERT in a lambda leaves the lambda only; the test body goes on.
    ASSERT_TRUE(readFull(*s, buf));
    ASSERT_TRUE(s->write(buf));
  });
  auto c = dialUnix(Context::background(), path).value();
  ASSERT_TRUE(writeAll(*c, "ping"));
  uint8_t buf[4];
  ASSERT_TRUE(readFull(*c, buf));
  server.join();
  EXPECT_EQ(asText(buf), "ping");
  l->close();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the listener removes its socket file";
  std::filesystem::remove_all(dir);
}

TEST(Stream, DialErrorsReadLikeGoAndKeepErrno) {
  std::string dir = tempDir();
  std::string notSocket = dir + "/plain";
  ASSERT_TRUE(std::fclose(std::fopen(notSocket.c_str(), "w")) == 0);
  // A socket file nobody listens on any more.
  std::string stale = dir + "/stale";
  {
    // The listener goes at the end of this scope. With its file renamed it finds nothing to
    // remove, and the socket file is left with no one behind it.
    auto l = listenUnix(stale).value();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Keep the file by renaming it away before the listener removes it.
    std::filesystem::rename(stale, stale + ".kept");
  }
  struct Case {
    std::string path;
    int err;
    std::string text;
  } cases[] = {
      {dir + "/missing", ENOENT, "dial unix " + dir + "/missing: connect: no such file or directory"},
      {stale + ".kept", ECONNREFUSED, "dial unix " + stale + ".kept: connect: connection refused"},
      {notSocket, ECONNREFUSED, "dial unix " + notSocket + ": connect: connection refused"},
      {dir + "/" + std::string(200, 'n'), EINVAL,
       "dial unix " + dir + "/" + std::string(200, 'n') + ": connect: invalid argument"},
  };
  // The last path is 226 bytes long, more than the 108 a Linux socket address holds, hence EINVAL.
  for (const auto& c : cases) {
    auto r = dialUnix(Context::background(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(errnoOf(r.error()), c.err) << c.path;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Root passes file permission checks, so the refusal can be seen only as another user.
  if (geteuid() != 0) {
    std::string locked = dir + "/locked";
    {
      // The listener stays open during the dial, so the error comes from the file mode and not
      // from a missing server.
      auto l = listenUnix(locked).value();
      ::chmod(locked.c_str(), 0);
      auto r = dialUnix(Context::background(), locked);
      ASSERT_FALSE(r);
      EXPECT_EQ(errnoOf(r.error()), EACCES);
      EXPECT_NE(r.error().text().find("permission denied"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Stream, ListenOnTakenPathFails) {
  std::string dir = tempDir();
  auto l = listenUnix(dir + "/s").value();
  // The first listener is still open here, so its file occupies the path.
  auto again = listenUnix(dir + "/s");
  ASSERT_FALSE(again);
  EXPECT_EQ(errnoOf(again.error()), EADDRINUSE);
  EXPECT_EQ(again.error().text(), "listen unix " + dir + "/s: bind: address already in use");
  l->close();
  std::filesystem::remove_all(dir);
}

TEST(Stream, CloseWriteLetsPeerSeeEndWhileReadingOn) {
  auto [a, b] = socketPair().value();
  // closeWrite is reached through FdStream; the cast relies on socketPair handing out that type.
  auto* fa = static_cast<FdStream*>(a.get());
  ASSERT_TRUE(writeAll(*a, "req"));
  // Ends only the direction from a to b: readAll on b can return, while a still receives the
  // reply.
  ASSERT_TRUE(fa->closeWrite());
  EXPECT_EQ(toString(readAll(*b, 100).value()), "req");
  ASSERT_TRUE(writeAll(*b, "reply"));
  b->close();
  EXPECT_EQ(toString(readAll(*a, 100).value()), "reply");
}

TEST(Stream, TcpDialListenAndRefused) {
  // Port 0 lets the system choose a free port, which port() then reports.
  auto l = listenTcp("127.0.0.1", 0).value();
  ASSERT_NE(l->port(), 0);
  uint16_t port = l->port();
  std::thread server([&] {
    auto s = l->accept().value();
    ASSERT_TRUE(writeAll(*s, "ok"));
  });
  auto c = dialTcp(Context::background().withTimeout(5s), "127.0.0.1", port).value();
  uint8_t buf[2];
  ASSERT_TRUE(readFull(*c, buf));
  EXPECT_EQ(asText(buf), "ok");
  server.join();
  l->close();

  // Nobody listens on the port once l is closed, so the same address that just worked is refused.
  auto r = dialTcp(Context::background(), "127.0.0.1", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(errnoOf(r.error()), ECONNREFUSED);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Stream, DialWithCancelledContextFails) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = dialTcp(ctx, "127.0.0.1", 1);
  ASSERT_FALSE(r);
  // The cancellation must win over whatever connecting to the port would have reported.
  EXPECT_TRUE(r.error().is(errCanceled));
}

TEST(Stream, AcceptWakesOnCloseAndCancel) {
  auto l = listenTcp("127.0.0.1", 0).value();
  Context ctx = Context::background().withCancel();
  // Begins as an error that is neither of the expected ones, so a thread that never stored its
  // result fails the test.
  Result<StreamPtr> r = fail("not run");
  std::thread t([&] { r = l->accept(ctx); });
  std::this_thread::sleep_for(10ms);
  ctx.cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled));

  // The cancelled accept did not close the listener: it accepts again and now ends through close,
  // with a different error.
  std::thread t2([&] { r = l->accept(); });
  std::this_thread::sleep_for(10ms);
  l->close();
  t2.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed));
}

}  // namespace
}  // namespace tovrax

namespace tovrax {
namespace {

// The result has three layers: an error for a stream closed on this side, an empty optional when
// nothing has arrived, and a count where 0 means the peer's end. Each step builds on the state the
// one before left behind.
TEST(FdStream, ReadNoWaitTellsEmptyFromEndAndClosed) {
  auto [a, b] = socketPair().value();
  uint8_t buf[8];
  auto r = a->readNoWait(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());  // nothing there: would block
  ASSERT_TRUE(b->write(asBytes("hi")));
  r = a->readNoWait(buf);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 2u);
  ASSERT_TRUE(b->close());
  r = a->readNoWait(buf);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 0u);  // the peer's end
  ASSERT_TRUE(a->close());
  r = a->readNoWait(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed));
}

}  // namespace
}  // namespace tovrax
