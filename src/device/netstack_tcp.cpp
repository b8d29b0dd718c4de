// The connection state machine (RFC 9293): inbound segments by state, acknowledgements and the send
// window, received data and FIN, output within the peer's window, and the ends of a connection.
#include "device/netstack_core.h"

namespace tovrax::netstack {

// --- inbound processing ---

void StackCore::deliverPacket(ByteView p) { deliver(p, nullptr, false); }

void StackCore::deliverBuffer(std::unique_ptr<uint8_t[]> buf, size_t len, bool batched) {
  ByteView p(buf.get(), len);
  bool pooled = len <= bufSize();
  deliver(p, &buf, pooled, batched);
  if (buf && pooled) {  // not kept: straight back to the pool
    std::vector<std::unique_ptr<uint8_t[]>> one;
    one.push_back(std::move(buf));
    recycle(one);
  }
}

void StackCore::flushDeliveries() {
  std::lock_guard lock(mu);
  for (auto& sp : flushList) {
    TcpConnState* c = sp.get();
    c->flushQueued = false;
    if (c->heldWakes > 0) {
      c->heldWakes = 0;
      if (c->readWaiters) c->cvRead.notify_all();
    }
    if (c->ackAtFlush) {
      c->ackAtFlush = false;
      if (c->unackedSegs > 0 && c->state != State::Closed && !closed) sendAck(c);
    }
  }
  flushList.clear();
}

void StackCore::deliver(ByteView p, std::unique_ptr<uint8_t[]>* owner, bool pooled, bool batched) {
  Ip6Addr src, dst;
  Segment s;
  if (!decodeSegment(p, src, dst, s)) {
    dropped++;
    return;
  }
  std::lock_guard lock(mu);
  ownerPooled = pooled;
  batching = batched;
  processSegment(src, dst, s, owner);
  batching = false;
}

void StackCore::processSegment(const Ip6Addr& src, const Ip6Addr& dst, const Segment& s,
                               std::unique_ptr<uint8_t[]>* owner) {
  if (closed) return;
  if (!addr || dst != *addr) {
    dropped++;
    return;
  }
  auto it = conns.find(ConnKey{src, s.sport, s.dport});
  if (it == conns.end()) {
    if (s.flags & kRst) return;
    if ((s.flags & kSyn) && !(s.flags & kAck)) {
      auto lit = listeners.find(s.dport);
      if (lit != listeners.end() && !lit->second->closed) {
        auto l = lit->second;
        if (l->pending + l->ready.size() >= kListenBacklog) return;  // the peer tries again
        auto c = newConn(src, s.sport, s.dport);
        c->state = State::SynRcvd;
        c->listener = l;
        l->pending++;
        c->irs = s.seq;
        c->rcvNxt = s.seq + 1;
        applySynOptions(c.get(), s);
        c->sndWnd = s.wnd;
        c->sndWl1 = s.seq;
        c->sndWl2 = c->iss;
        sendSegment(c.get(), kSyn | kAck, c->iss, 0, 0);
        armRto(c.get(), clock->now());
        schedule(c.get());
        return;
      }
    }
    sendRstFor(src, dst, s);
    return;
  }
  std::shared_ptr<TcpConnState> keep = it->second;
  TcpConnState* c = keep.get();
  switch (c->state) {
    case State::SynSent: {
      if ((s.flags & kAck) && s.ack != c->iss + 1) {
        if (!(s.flags & kRst)) sendRstFor(src, dst, s);
        return;
      }
      if (s.flags & kRst) {
        if (s.flags & kAck) fail(c, sysErr(errConnRefused, ECONNREFUSED), false);
        return;
      }
      if (!(s.flags & kSyn) || !(s.flags & kAck)) return;  // simultaneous open is not supported
      c->irs = s.seq;
      c->rcvNxt = s.seq + 1;
      applySynOptions(c, s);
      if (c->retries == 0) updateRtt(c, clock->now() - c->rttStart);
      c->sndUna = s.ack;
      c->sndNxt = c->sndMax = s.ack;
      c->sndWnd = s.wnd;
      c->sndWl1 = s.seq;
      c->sndWl2 = s.ack;
      c->state = State::Established;
      c->retries = 0;
      c->rtoAt = {};
      sendAck(c);
      c->cvConnect.notify_all();
      schedule(c);
      return;
    }
    case State::SynRcvd: {
      if (s.flags & kRst) {
        remove(c);
        return;
      }
      if (s.flags & kSyn) {
        if (!(s.flags & kAck) && s.seq == c->irs) sendSegment(c, kSyn | kAck, c->iss, 0, 0);
        return;
      }
      if (!(s.flags & kAck)) return;
      if (s.ack != c->iss + 1) {
        sendRstFor(src, dst, s);
        return;
      }
      c->sndUna = c->sndNxt = c->sndMax = s.ack;
      c->sndWnd = uint32_t(s.wnd) << c->sndShift;
      c->sndWl1 = s.seq;
      c->sndWl2 = s.ack;
      c->state = State::Established;
      c->rtoAt = {};
      c->retries = 0;
      auto l = c->listener.lock();
      c->listener.reset();
      if (l) l->pending--;
      if (!l || l->closed) {
        fail(c, sysErr(errConnRefused, ECONNREFUSED), true);
        return;
      }
      l->ready.push_back(keep);
      l->cv.notify_all();
      processSynchronized(c, s, owner);
      return;
    }
    case State::TimeWait:
      if (s.flags & kRst) {
        remove(c);
        return;
      }
      if (s.flags & kFin) {
        sendAck(c);
        c->timeWaitAt = clock->now() + opts.timeWait;
      }
      return;
    case State::Closed:
      return;
    default:
      processSynchronized(c, s, owner);
  }
}

void StackCore::processSynchronized(TcpConnState* c, const Segment& s, std::unique_ptr<uint8_t[]>* owner) {
  TimePoint now = clock->now();
  uint32_t len = uint32_t(s.payload.size());
  bool fin = s.flags & kFin;
  uint32_t wnd = uint32_t(std::max<size_t>(c->rcvBuf.space(), 1));
  if (s.flags & kRst) {
    // RFC 5961: only an exact match resets; one elsewhere in the window gets a challenge ACK.
    if (s.seq == c->rcvNxt)
      fail(c, sysErr(errConnReset, ECONNRESET), false);
    else if (seqGT(s.seq, c->rcvNxt) && seqLT(s.seq, c->rcvNxt + wnd))
      sendAck(c);
    return;
  }
  if (s.flags & kSyn) {
    sendAck(c);
    return;
  }
  if (!(s.flags & kAck)) return;
  if (seqGE(s.seq, c->rcvNxt + wnd) && (len > 0 || fin)) {
    sendAck(c);
    return;
  }

  // Acknowledgement.
  uint32_t ack = s.ack;
  if (seqGT(ack, c->sndMax)) {
    sendAck(c);
    return;
  }
  uint32_t newWnd = uint32_t(s.wnd) << c->sndShift;
  if (seqGT(ack, c->sndUna)) {
    uint32_t end = c->dataEnd();
    if (c->finQueued && seqGT(ack, end)) {
      c->finAcked = true;
      c->sndBuf.clear();
    } else {
      c->sndBuf.consume(ack - c->sndUna);
    }
    c->sndUna = ack;
    if (seqLT(c->sndNxt, c->sndUna)) c->sndNxt = c->sndUna;
    c->retries = 0;
    if (c->timing && seqGT(ack, c->rttSeq)) {
      updateRtt(c, now - c->rttStart);
      c->timing = false;
    }
    if (c->inRecovery) {
      if (seqGE(ack, c->recover)) {
        c->inRecovery = false;
        c->dupAcks = 0;
      } else {
        retransmitFirst(c);  // a partial acknowledgement: the next hole
      }
    } else {
      c->dupAcks = 0;
    }
    c->rtoAt = c->sndUna == c->sndMax ? TimePoint{} : now + c->rto;
    if (c->writeWaiters) c->cvWrite.notify_all();
  } else if (ack == c->sndUna && len == 0 && !fin && c->sndMax != c->sndUna && newWnd == c->sndWnd) {
    if (++c->dupAcks == 3 && !c->inRecovery) {
      c->inRecovery = true;
      c->recover = c->sndMax;
      retransmitFirst(c);
    }
  }
  if (seqLT(c->sndWl1, s.seq) || (c->sndWl1 == s.seq && seqLE(c->sndWl2, ack))) {
    c->sndWnd = newWnd;
    c->sndWl1 = s.seq;
    c->sndWl2 = ack;
  }
  if (c->finAcked) {
    switch (c->state) {
      case State::FinWait1:
        c->state = State::FinWait2;
        // A closed connection whose peer never finishes is dropped after a while.
        if (c->userClosed) c->timeWaitAt = now + std::max<Duration>(opts.timeWait, std::chrono::seconds(30));
        break;
      case State::Closing:
        enterTimeWait(c);
        schedule(c);
        return;
      case State::LastAck:
        remove(c);
        return;
      default:
        break;
    }
  }

  // Data and FIN.
  if (len > 0 || fin) {
    bool canReceive = c->state == State::Established || c->state == State::FinWait1 || c->state == State::FinWait2;
    if (!canReceive) {
      // Data after the peer's FIN: ignore, but acknowledge so it stops.
      sendAck(c);
    } else if (c->userClosed && len > 0) {
      fail(c, sysErr(errConnReset, ECONNRESET), true);
      return;
    } else if (seqGT(s.seq, c->rcvNxt)) {
      sendAck(c);  // out of order: a duplicate ACK asks for the missing bytes
    } else {
      uint32_t skip = c->rcvNxt - s.seq;
      if (skip > len) {
        sendAck(c);  // wholly old
      } else {
        ByteView data = s.payload.subspan(skip);
        c->rcvBuf.setOwnerPooled(ownerPooled);
        size_t n = c->rcvBuf.push(data, owner, bufSize() / 4);
        c->rcvNxt += uint32_t(n);
        if (n > 0) {
          c->unackedSegs++;
          if (c->readWaiters) {
            if (batching && c->heldWakes < kMaxHeld) {
              c->heldWakes++;
              holdForFlush(c);
            } else {
              c->heldWakes = 0;
              c->cvRead.notify_all();
            }
          }
        }
        bool finOk = fin && n == data.size();
        if (finOk && !c->peerFin) {
          c->rcvNxt += 1;
          c->peerFin = true;
          c->cvRead.notify_all();
          switch (c->state) {
            case State::Established:
              c->state = State::CloseWait;
              break;
            case State::FinWait1:
              c->state = State::Closing;
              break;
            case State::FinWait2:
              enterTimeWait(c);
              break;
            default:
              break;
          }
          sendAck(c);
        } else if (n < data.size() || skip > 0 || data.empty()) {
          sendAck(c);
        } else if (c->unackedSegs >= 2 || (s.flags & kPsh)) {
          // In a burst the acknowledgement waits for its end, as with receive offload, so the
          // peer gets one ACK for up to kMaxHeld segments.
          if (batching && c->unackedSegs < kMaxHeld) {
            c->ackAtFlush = true;
            holdForFlush(c);
          } else {
            sendAck(c);
          }
        } else if (c->ackAt == TimePoint{}) {
          c->ackAt = now + opts.delayedAck;
        }
      }
    }
  }
  output(c, false);
}

void kickBlocked(StackCore& core) {
  std::lock_guard lock(core.mu);
  auto list = std::move(core.blockedConns);
  core.blockedConns.clear();
  for (auto& w : list) {
    auto c = w.lock();
    if (!c) continue;
    c->blocked = false;
    if (c->state != State::Closed) core.output(c.get(), false);
  }
}

// --- output and connection ends (mu held) ---

bool StackCore::sendSegment(TcpConnState* c, uint8_t flags, uint32_t seq, size_t dataOff, size_t dataLen) {
  uint8_t opt[8];
  size_t optLen = 0;
  bool syn = flags & kSyn;
  if (syn) {
    opt[0] = 2;
    opt[1] = 4;
    wr16(opt + 2, uint16_t(std::min<uint32_t>(ourMss(), 65535)));
    optLen = 4;
    // Window scale is offered in our SYN, and echoed in a SYN-ACK only when the peer offered it.
    if (c->state == State::SynSent || c->wsAgreed) {
      opt[4] = 1;
      opt[5] = 3;
      opt[6] = 3;
      opt[7] = c->rcvShift;
      optLen = 8;
    }
  }
  uint32_t ack = (flags & kAck) ? c->rcvNxt : 0;
  uint16_t wnd = windowField(c, syn);
  Bytes pkt = buildPacket(c->local, c->remote, c->lport, c->rport, seq, ack, flags, wnd, ByteView(opt, optLen),
                          &c->sndBuf, dataOff, dataLen);
  if (!emit(c, std::move(pkt))) return false;
  if (flags & kAck) {
    c->unackedSegs = 0;
    c->ackAt = {};
    c->ackOwed = false;
  }
  return true;
}

void StackCore::sendRstFor(const Ip6Addr& src, const Ip6Addr& dst, const Segment& s) {
  // RFC 9293 3.10.7.1: answer a segment that belongs to no connection.
  Bytes pkt;
  if (s.flags & kAck) {
    pkt = buildPacket(dst, src, s.dport, s.sport, s.ack, 0, kRst, 0, {}, nullptr, 0, 0);
  } else {
    uint32_t len = uint32_t(s.payload.size()) + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0);
    pkt = buildPacket(dst, src, s.dport, s.sport, 0, s.seq + len, kRst | kAck, 0, {}, nullptr, 0, 0);
  }
  emit(nullptr, std::move(pkt));
}

void StackCore::sendRst(TcpConnState* c) {
  Bytes pkt = buildPacket(c->local, c->remote, c->lport, c->rport, c->sndNxt, c->rcvNxt, kRst | kAck, 0, {},
                          nullptr, 0, 0);
  emit(nullptr, std::move(pkt));
}

// Sends what the peer's window allows. `more`: the writer is about to add data, so a partial
// segment at the end waits for it.
void StackCore::output(TcpConnState* c, bool more) {
  if (!canSendData(c) || closed) return;
  TimePoint now = clock->now();
  for (;;) {
    uint32_t end = c->dataEnd();
    if (c->finQueued && c->sndNxt == end + 1) break;  // everything, FIN included, is out
    uint32_t unsent = end - c->sndNxt;
    uint32_t inflight = c->sndNxt - c->sndUna;
    uint32_t wnd = c->sndWnd > inflight ? c->sndWnd - inflight : 0;
    uint32_t n = std::min({unsent, c->mss, wnd});
    bool fin = c->finQueued && n == unsent;
    if (n == 0 && !fin) break;
    if (n < c->mss && n < unsent && inflight > 0) break;  // the window is small: wait for more of it
    if (n < c->mss && more && !fin) break;                // the writer is adding to this segment
    uint8_t flags = kAck | (n > 0 && n == unsent ? kPsh : 0) | (fin ? kFin : 0);
    if (!sendSegment(c, flags, c->sndNxt, c->sndNxt - c->sndUna, n)) break;
    if (!c->timing && n > 0) {
      c->timing = true;
      c->rttSeq = c->sndNxt;
      c->rttStart = now;
    }
    c->sndNxt += n + (fin ? 1 : 0);
    if (seqGT(c->sndNxt, c->sndMax)) c->sndMax = c->sndNxt;
    if (c->rtoAt == TimePoint{}) armRto(c, now);
    if (fin) break;
  }
  if (c->ackOwed) sendAck(c);
  if (c->sndNxt == c->sndUna && !c->sndBuf.empty() && c->sndWnd == 0 && c->rtoAt == TimePoint{}) armRto(c, now);
  schedule(c);
}

// Sends the segment at the oldest unacknowledged byte again (fast retransmit, partial ack).
void StackCore::retransmitFirst(TcpConnState* c) {
  uint32_t len = uint32_t(c->sndBuf.size());
  uint32_t n = std::min(len, c->mss);
  bool fin = c->finQueued && n == len && seqGT(c->sndMax, c->dataEnd());
  if (n == 0 && !fin) return;
  sendSegment(c, kAck | (fin ? kFin : 0), c->sndUna, 0, n);
  c->timing = false;
}

void StackCore::remove(TcpConnState* c) {
  auto it = conns.find(ConnKey{c->remote, c->rport, c->lport});
  if (it != conns.end() && it->second.get() == c) conns.erase(it);
  if (c->state == State::SynRcvd)
    if (auto l = c->listener.lock()) l->pending--;
  c->state = State::Closed;
  c->rtoAt = c->ackAt = c->timeWaitAt = {};
  c->cvRead.notify_all();
  c->cvWrite.notify_all();
  c->cvConnect.notify_all();
}

void StackCore::fail(TcpConnState* c, Error e, bool rst) {
  if (rst && c->synchronized()) sendRst(c);
  if (!c->err) c->err = std::move(e);
  remove(c);
}

void StackCore::enterTimeWait(TcpConnState* c) {
  c->state = State::TimeWait;
  c->rtoAt = {};
  c->timeWaitAt = clock->now() + opts.timeWait;
  c->cvRead.notify_all();
  c->cvWrite.notify_all();
}

std::shared_ptr<TcpConnState> StackCore::newConn(const Ip6Addr& remote, uint16_t rport, uint16_t lport) {
  auto c = std::make_shared<TcpConnState>();
  c->local = *addr;
  c->remote = remote;
  c->rport = rport;
  c->lport = lport;
  c->sndBuf = Ring(opts.sendBuffer);
  c->rcvBuf = RecvQueue(opts.receiveBuffer);
  c->rcvShift = chooseShift(opts.receiveBuffer);
  c->rto = opts.initialRto;
  c->iss = uint32_t(rng());
  c->sndUna = c->iss;
  c->sndNxt = c->iss + 1;
  c->sndMax = c->sndNxt;
  conns[ConnKey{remote, rport, lport}] = c;
  return c;
}

void StackCore::applySynOptions(TcpConnState* c, const Segment& s) {
  c->mss = std::min(s.mss.value_or(kDefaultPeerMss), ourMss());
  if (c->mss < 64) c->mss = 64;
  if (s.wscale) {
    c->wsAgreed = true;
    c->sndShift = std::min<uint8_t>(*s.wscale, 14);
  } else {
    c->wsAgreed = false;
    c->sndShift = 0;
    c->rcvShift = 0;
  }
}

}  // namespace tovrax::netstack
