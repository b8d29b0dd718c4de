// The tunnel stack's packet input. The input is a run of records [control][length:2][packet]; the
// control byte can mend the packet so that it gets past the checks into the TCP state machine
// (addresses, our sequence numbers, checksum), advance the fake clock, or have the application read
// and write on the accepted connection.
#include <cstring>
#include <deque>
#include <memory>

#include "device/netstack.h"

using namespace tovrax;
using namespace tovrax::netstack;

namespace {

// Link end for the stack: `Attach` stores the dispatcher that the record loop feeds packets to,
// and `queuePacket` holds what the stack sends until the loop drains it. A packet is refused once
// 64 are waiting.
struct Sink : LinkEndpoint {
  PacketDispatcher* d = nullptr;
  std::deque<Bytes> out;
  void Attach(PacketDispatcher* x) override { d = x; }
  uint32_t MTU() const override { return 1500; }
  bool queuePacket(Bytes&& p) override {
    if (out.size() >= 64) return false;
    out.push_back(std::move(p));
    return true;
  }
  void setOnSpace(std::function<void()>) override {}
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  StackOptions o;
  o.clock = &clock;
  o.receiveBuffer = 8192;
  o.sendBuffer = 8192;
  // The clock and this link are handed to the stack by address, so both are declared before it and
  // outlive it.
  Sink link;
  auto stack = std::make_unique<NetStack>(o);
  const Ip6Addr us = *parseIp("fd00::2"), peer = *parseIp("fd00::1");
  (void)stack->CreateNIC(1, &link);
  (void)stack->AddAddress(1, us, 64);
  stack->SetDefaultRoute(1);
  auto listener = stack->ListenTCP(80).value();
  std::unique_ptr<TcpConn> conn;
  // Cancelled up front, so `accept` acts as a poll: the handshake can only advance with later
  // records.
  Context done = Context::background().withCancel();
  done.cancel();
  uint32_t ourNext = 0, ourAck = 0;

  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t ctl = data[i];
    size_t len = size_t(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    // A length beyond the input is clipped: a claimed 256 with 20 bytes left gives a 20-byte
    // packet.
    len = std::min(len, size - i);
    Bytes pkt(data + i, data + i + len);
    i += len;
    // 60 bytes are a 40-byte IPv6 header plus the smallest TCP header, which keeps the fixed
    // offsets below in bounds.
    if (pkt.size() >= 60 && (ctl & 1)) {  // a TCP packet from the peer to us
      pkt[0] = 0x60;
      pkt[4] = uint8_t((pkt.size() - 40) >> 8);
      pkt[5] = uint8_t(pkt.size() - 40);
      pkt[6] = 6;
      std::memcpy(pkt.data() + 8, peer.b.data(), 16);
      std::memcpy(pkt.data() + 24, us.b.data(), 16);
      pkt[40 + 2] = 0;
      pkt[40 + 3] = 80;
      if (ctl & 2) put32(pkt.data() + 48, ourNext);
      if (ctl & 4) put32(pkt.data() + 44, ourAck);
      // Only a header length under five words is raised; larger values stay, even past the
      // packet's end.
      if ((pkt[52] >> 4) < 5) pkt[52] = uint8_t(5 << 4 | (pkt[52] & 0x0f));
      // The checksum field must be zero while the sum over pseudo-header and segment is taken.
      pkt[56] = pkt[57] = 0;
      uint8_t ph[8] = {0, 0, 0, 0, 0, 0, 0, 6};
      put32(ph, uint32_t(pkt.size() - 40));
      uint64_t sum = checksumAdd(0, ByteView(pkt.data() + 8, 32));
      sum = checksumAdd(sum, ByteView(ph, 8));
      sum = checksumAdd(sum, ByteView(pkt.data() + 40, pkt.size() - 40));
      uint16_t ck = uint16_t(~checksumFold(sum));
      std::memcpy(pkt.data() + 56, &ck, 2);
    }
    link.d->deliverPacket(pkt);
    // Learn our side's numbers from what the stack sent.
    while (!link.out.empty()) {
      const Bytes& p = link.out.front();
      if (p.size() >= 60) {
        uint32_t seq = be32(p.data() + 44);
        size_t doff = size_t(p[52] >> 4) * 4;
        uint8_t flags = p[53];
        // SYN or FIN takes one sequence number besides the payload: a SYN-ACK with sequence 1000
        // and no data gives 1001, which bit 2 later writes as the peer's acknowledgment.
        ourNext = seq + uint32_t(p.size() - 40 - doff) + ((flags & 0x03) ? 1 : 0);
        // What the stack expects next from the peer, used by bit 4 as the peer's sequence number.
        ourAck = be32(p.data() + 48);
      }
      link.out.pop_front();
    }
    if (!conn) {
      if (auto c = listener->accept(done)) conn = std::move(*c);
    }
    // Packets caused from here on stay queued until the next record has been delivered, so the
    // learned numbers lag behind them.
    if (conn && (ctl & 8)) (void)conn->write(ByteView(pkt.data(), std::min<size_t>(pkt.size(), 3000)));
    if (conn && (ctl & 16)) {
      (void)conn->setReadDeadline(std::chrono::steady_clock::now());
      uint8_t buf[2048];
      (void)conn->read(buf);
    }
    // `conn` stays set after closing, so later records also write to and read from a closed
    // connection.
    if (conn && (ctl & 32)) (void)conn->close();
    if (ctl & 64) clock.advance(std::chrono::milliseconds(300));
    if (ctl & 128) clock.advance(std::chrono::seconds(5));
  }
  conn.reset();
  listener.reset();
  stack->Close();
  return 0;
}
