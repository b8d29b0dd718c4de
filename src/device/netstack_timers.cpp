// Timers of a connection on the stack's clock: one wake-up armed for the earliest of retransmission,
// delayed acknowledgement and TIME-WAIT; retransmission with back-off, zero-window probes and the
// round-trip estimate (RFC 6298).
#include "device/netstack_core.h"

namespace tovrax::netstack {

void StackCore::schedule(TcpConnState* c) {
  if (c->state == State::Closed) return;
  TimePoint t{};
  for (TimePoint x : {c->rtoAt, c->ackAt, c->timeWaitAt})
    if (x != TimePoint{} && (t == TimePoint{} || x < t)) t = x;
  if (t == TimePoint{}) return;
  if (c->armedAt != TimePoint{} && c->armedAt <= t) return;  // an earlier wake-up re-arms itself
  c->armedAt = t;
  std::weak_ptr<StackCore> wcore = weak_from_this();
  std::weak_ptr<TcpConnState> wc = find(c);
  Timer tm = clock->at(t, [wcore, wc, t] {
    auto core = wcore.lock();
    auto conn = wc.lock();
    if (core && conn) core->onTimer(conn, t);
  });
  tm.release();
}

void StackCore::onTimer(const std::shared_ptr<TcpConnState>& cp, TimePoint firedFor) {
  std::lock_guard lock(mu);
  TcpConnState* c = cp.get();
  if (c->armedAt == firedFor) c->armedAt = {};
  if (c->state == State::Closed || closed) return;
  TimePoint now = clock->now();
  if (c->timeWaitAt != TimePoint{} && c->timeWaitAt <= now) {
    remove(c);
    return;
  }
  if (c->ackAt != TimePoint{} && c->ackAt <= now) sendAck(c);
  if (c->rtoAt != TimePoint{} && c->rtoAt <= now) onRto(c, now);
  schedule(c);
}

void StackCore::onRto(TcpConnState* c, TimePoint now) {
  c->rtoAt = {};
  switch (c->state) {
    case State::SynSent:
    case State::SynRcvd:
      if (++c->retries > opts.maxSynRetransmits) {
        fail(c, sysErr(errConnTimedOut, ETIMEDOUT), false);
        return;
      }
      backoff(c);
      sendSegment(c, c->state == State::SynSent ? kSyn : (kSyn | kAck), c->iss, 0, 0);
      armRto(c, now);
      return;
    default:
      break;
  }
  if (c->sndMax != c->sndUna && !c->finAcked) {
    if (++c->retries > opts.maxRetransmits) {
      fail(c, sysErr(errConnTimedOut, ETIMEDOUT), true);
      return;
    }
    backoff(c);
    // Go back to the oldest unacknowledged byte and send everything again.
    c->sndNxt = c->sndUna;
    c->timing = false;
    c->inRecovery = false;
    c->dupAcks = 0;
    output(c, false);
    if (c->rtoAt == TimePoint{}) armRto(c, now);
    return;
  }
  if (!c->sndBuf.empty() && c->sndWnd == 0) {
    // Zero-window probe: an old sequence number makes the peer answer with its window.
    backoff(c);
    sendSegment(c, kAck, c->sndUna - 1, 0, 0);
    armRto(c, now);
  }
}

void StackCore::updateRtt(TcpConnState* c, Duration sample) {
  if (!c->haveRtt) {
    c->srtt = sample;
    c->rttvar = sample / 2;
    c->haveRtt = true;
  } else {
    Duration d = c->srtt > sample ? c->srtt - sample : sample - c->srtt;
    c->rttvar = (3 * c->rttvar + d) / 4;
    c->srtt = (7 * c->srtt + sample) / 8;
  }
  Duration r = c->srtt + std::max<Duration>(std::chrono::milliseconds(1), 4 * c->rttvar);
  c->rto = std::clamp<Duration>(r, opts.minRto, opts.maxRto);
}

}  // namespace tovrax::netstack
