// Cross-checks our HTTP/2 framing against nghttp2 acting as the device's end: our start-up, settings,
// window updates, headers and data must be accepted, and its frames must read back.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "device/http2.h"

namespace tovrax::http2 {
namespace {

struct Server {
  Stream* s = nullptr;
  nghttp2_session* session = nullptr;
  std::mutex mu;
  std::string received;        // DATA bytes on stream 1, guarded by mu
  std::atomic<bool> goaway{false};
  std::atomic<int> recvError{0};
  bool answered = false;
  std::string reply = "world";
  size_t replyOff = 0;
};

ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* srv = static_cast<Server*>(user);
  if (!writeAll(*srv->s, ByteView(data, len))) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(len);
}

int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  auto* srv = static_cast<Server*>(user);
  if (stream == 1) {
    std::lock_guard lk(srv->mu);
    srv->received.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user) {
  if (f->hd.type == NGHTTP2_GOAWAY) static_cast<Server*>(user)->goaway = true;
  return 0;
}

ssize_t readReply(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* srv = static_cast<Server*>(user);
  size_t n = std::min(len, srv->reply.size() - srv->replyOff);
  std::copy_n(srv->reply.data() + srv->replyOff, n, buf);
  srv->replyOff += n;
  // The stream stays open, as XPC streams do.
  if (srv->replyOff == srv->reply.size()) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM | NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

TEST(Http2Interop, NgHttp2AcceptsOurFramesAndWeReadItsFrames) {
  auto [ours, theirs] = socketPair().value();
  Server srv;
  srv.s = theirs.get();
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, onSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // XPC streams carry no HTTP request, so header validation is off.
  nghttp2_option_set_no_http_messaging(opt, 1);
  ASSERT_EQ(nghttp2_session_server_new2(&srv.session, cbs, &srv, opt), 0);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(srv.session, NGHTTP2_FLAG_NONE, iv, 1);
  ASSERT_EQ(nghttp2_session_send(srv.session), 0);

  std::thread server([&] {
    uint8_t buf[4096];
    for (;;) {
      auto n = srv.s->read(buf);
      if (!n || *n == 0) break;
      ssize_t rv = nghttp2_session_mem_recv(srv.session, buf, *n);
      if (rv < 0) {
        srv.recvError = static_cast<int>(rv);
        break;
      }
      bool gotHello;
      {
        std::lock_guard lk(srv.mu);
        gotHello = srv.received == "hello";
      }
      if (!srv.answered && gotHello) {
        srv.answered = true;
        uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        nghttp2_submit_ping(srv.session, NGHTTP2_FLAG_NONE, ping);
        nghttp2_data_provider prd{};
        prd.read_callback = readReply;
        // A header block first (empty, and ignored by our side), then the data.
        nghttp2_submit_response(srv.session, 1, nullptr, 0, &prd);
      }
      if (nghttp2_session_send(srv.session) != 0) break;
    }
  });

  // A peer that stops answering fails the test instead of hanging it.
  ASSERT_TRUE(ours->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto conn = RemoteXpcConnection::connect(std::move(ours));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->sendOnStream(toBytes("hel"), 1));
  ASSERT_TRUE((*conn)->sendOnStream(toBytes("lo"), 1));
  std::string got;
  uint8_t buf[16];
  while (got.size() < 5) {
    auto n = (*conn)->receiveFromStream(buf, 1);
    ASSERT_TRUE(n) << n.error().text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "world");
  // Let nghttp2 take our ping answer and window updates before we hang up.
  ASSERT_TRUE((*conn)->sendOnStream(toBytes("!"), 1));
  auto receivedNow = [&] {
    std::lock_guard lk(srv.mu);
    return srv.received;
  };
  for (int i = 0; i < 400 && receivedNow() != "hello!"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*conn)->close();
  server.join();
  EXPECT_EQ(receivedNow(), "hello!");
  EXPECT_EQ(srv.recvError.load(), 0) << nghttp2_strerror(srv.recvError.load());
  EXPECT_FALSE(srv.goaway.load());
  nghttp2_session_del(srv.session);
}

}  // namespace
}  // namespace tovrax::http2
