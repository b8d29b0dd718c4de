// Packet codec of the tunnel's IPv6 + TCP: addresses, the Internet checksum, building an outbound
// segment and decoding an inbound one.
#include <arpa/inet.h>

#include "device/netstack_core.h"

namespace tovrax::netstack {

bool Ip6Addr::isUnspecified() const {
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

std::string Ip6Addr::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return "?";
  return buf;
}

std::optional<Ip6Addr> parseIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string t(text);
  Ip6Addr a;
  if (inet_pton(AF_INET6, t.c_str(), a.b.data()) == 1) return a;
  uint8_t v4[4];
  if (inet_pton(AF_INET, t.c_str(), v4) == 1) {
    a.b = {};
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b.data() + 12, v4, 4);
    return a;
  }
  return std::nullopt;
}

std::string joinHostPort(const Ip6Addr& a, uint16_t port) {
  std::string out = "[";
  out += a.text();
  out += "]:";
  out += std::to_string(port);
  return out;
}

uint64_t checksumAdd(uint64_t sum, ByteView d) {
  const uint8_t* p = d.data();
  size_t n = d.size();
  uint64_t a = 0, b = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t w0, w1;
    std::memcpy(&w0, p, 4);
    std::memcpy(&w1, p + 4, 4);
    a += w0;
    b += w1;
  }
  sum += a + b;
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  return sum;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

Bytes StackCore::buildPacket(const Ip6Addr& src, const Ip6Addr& dst, uint16_t sport, uint16_t dport, uint32_t seq,
                             uint32_t ack, uint8_t flags, uint16_t wnd, ByteView options, const Ring* data, size_t dataOff,
                             size_t dataLen) {
  size_t tcpLen = kTcpHeader + options.size() + dataLen;
  // Headers first, then the payload appended from the ring: no pass that zeroes the payload. The
  // buffer is a recycled one where the link has one, so no fresh memory is touched per packet.
  size_t hdrLen = kIp6Header + kTcpHeader + options.size();
  Bytes pkt = link ? link->takeBuffer() : Bytes{};
  pkt.clear();
  pkt.reserve(hdrLen + dataLen);
  pkt.resize(hdrLen);
  if (dataLen) data->appendTo(pkt, dataOff, dataLen);
  uint8_t* p = pkt.data();
  p[0] = 0x60;
  wr16(p + 4, uint16_t(tcpLen));
  p[6] = kNextTcp;
  p[7] = 64;
  std::memcpy(p + 8, src.b.data(), 16);
  std::memcpy(p + 24, dst.b.data(), 16);
  uint8_t* t = p + kIp6Header;
  wr16(t, sport);
  wr16(t + 2, dport);
  wr32(t + 4, seq);
  wr32(t + 8, ack);
  t[12] = uint8_t(((kTcpHeader + options.size()) / 4) << 4);
  t[13] = flags;
  wr16(t + 14, wnd);
  if (!options.empty()) std::memcpy(t + kTcpHeader, options.data(), options.size());
  // Pseudo-header: addresses, upper-layer length, next header.
  uint8_t ph[8] = {0, 0, 0, 0, 0, 0, 0, kNextTcp};
  wr32(ph, uint32_t(tcpLen));
  uint64_t sum = checksumAdd(0, ByteView(p + 8, 32));
  sum = checksumAdd(sum, ByteView(ph, 8));
  sum = checksumAdd(sum, ByteView(t, tcpLen));
  uint16_t ck = uint16_t(~checksumFold(sum));
  std::memcpy(t + 16, &ck, 2);  // native order, as summed
  return pkt;
}

bool decodeSegment(ByteView p, Ip6Addr& src, Ip6Addr& dst, Segment& s) {
  if (p.size() < kIp6Header || (p[0] >> 4) != 6) return false;
  size_t total = kIp6Header + rd16(p.data() + 4);
  if (total > p.size()) return false;
  p = p.first(total);
  uint8_t nh = p[6];
  size_t off = kIp6Header;
  // Hop-by-hop, routing and destination options headers are skipped; fragments are not reassembled.
  while (nh == 0 || nh == 43 || nh == 60) {
    if (off + 8 > total) return false;
    uint8_t next = p[off];
    off += (size_t(p[off + 1]) + 1) * 8;
    nh = next;
  }
  if (nh != kNextTcp || off > total) return false;  // not for TCP: ICMPv6 and the like are not answered
  ByteView t = p.subspan(off);
  if (t.size() < kTcpHeader) return false;
  size_t doff = size_t(t[12] >> 4) * 4;
  if (doff < kTcpHeader || doff > t.size()) return false;
  uint8_t ph[8] = {0, 0, 0, 0, 0, 0, 0, kNextTcp};
  wr32(ph, uint32_t(t.size()));
  uint64_t sum = checksumAdd(0, p.subspan(8, 32));
  sum = checksumAdd(sum, ByteView(ph, 8));
  sum = checksumAdd(sum, t);
  if (checksumFold(sum) != 0xffff) return false;
  s.sport = rd16(t.data());
  s.dport = rd16(t.data() + 2);
  s.seq = rd32(t.data() + 4);
  s.ack = rd32(t.data() + 8);
  s.flags = t[13];
  s.wnd = rd16(t.data() + 14);
  s.payload = t.subspan(doff);
  for (size_t i = kTcpHeader; i < doff;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) break;
    uint8_t len = t[i + 1];
    if (len < 2 || i + len > doff) break;
    if (kind == 2 && len == 4) s.mss = rd16(t.data() + i + 2);
    if (kind == 3 && len == 3) s.wscale = t[i + 2];
    i += len;
  }
  std::memcpy(src.b.data(), p.data() + 8, 16);
  std::memcpy(dst.b.data(), p.data() + 24, 16);
  return true;
}

}  // namespace tovrax::netstack
