/*
 * Runs a list of steps against one stream on a thread of its own, stopping at the first step that
 * fails and recording why. The thread writes failure_ and received_ without a lock, so they are to
 * be read after finish() has joined it.
 */
#include "fakes/device/scripted_peer.h"

#include "device/framing.h"

namespace tovrax::fakes {

using plist::ValuePtr;

Step Step::expect(ValuePtr keys, std::function<bool(const ValuePtr&)> check) {
  Step s{Kind::Expect, std::move(keys), std::move(check), {}, {}};
  return s;
}
Step Step::send(ValuePtr message) { return Step{Kind::Send, std::move(message), nullptr, {}, {}}; }
Step Step::sendRaw(Bytes bytes) { return Step{Kind::SendRaw, nullptr, nullptr, std::move(bytes), {}}; }
Step Step::startTls(TlsConfig cfg) { return Step{Kind::StartTls, nullptr, nullptr, {}, std::move(cfg)}; }
Step Step::hangUp() { return Step{Kind::HangUp, nullptr, nullptr, {}, {}}; }
Step Step::readToEnd() { return Step{Kind::ReadToEnd, nullptr, nullptr, {}, {}}; }

// Extra keys in `got` are ignored: {Request: GetValue, Key: DeviceName} satisfies {Request:
// GetValue}. A null `want` accepts anything.
bool plistHasKeys(const ValuePtr& got, const ValuePtr& want) {
  if (!want) return true;
  if (!got || !got->isDict()) return false;
  for (size_t i = 0; i < want->keys().size(); ++i) {
    auto v = got->get(want->keys()[i]);
    if (!v || !plist::equalTrees(v, want->values()[i])) return false;
  }
  return true;
}

ScriptedPeer::ScriptedPeer(StreamPtr stream, std::vector<Step> steps)
    : stream_(std::move(stream)), steps_(std::move(steps)) {
  thread_ = std::thread([this] { play(); });
}

ScriptedPeer::~ScriptedPeer() {
  // Closing first wakes a step blocked on the stream; otherwise the join in finish() could wait
  // forever.
  if (stream_) (void)stream_->close();
  finish();
}

bool ScriptedPeer::finish() {
  // A thread can be joined only once, so joined_ lets the destructor call finish() again after a
  // test has.
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return failure_.empty();
}

void ScriptedPeer::play() {
  Stream* s = stream_.get();
  for (size_t i = 0; i < steps_.size(); ++i) {
    Step& st = steps_[i];
    std::string where = "step " + std::to_string(i + 1) + ": ";
    switch (st.kind) {
      case Step::Kind::Expect: {
        auto got = PlistFramer::DecodeMap(*s);
        if (!got) {
          failure_ = where + "expected a request, got " + got.error().text();
          return;
        }
        // Stored before matching, so a rejected request can still be inspected.
        received_.push_back(*got);
        if (!plistHasKeys(*got, st.message) || (st.check && !st.check(*got))) {
          failure_ = where + "request does not match";
          return;
        }
        break;
      }
      case Step::Kind::Send: {
        auto r = PlistFramer::EncodeTree(*s, st.message);
        if (!r) {
          failure_ = where + r.error().text();
          return;
        }
        break;
      }
      case Step::Kind::SendRaw: {
        auto r = s->write(st.raw);
        if (!r) {
          failure_ = where + r.error().text();
          return;
        }
        break;
      }
      case Step::Kind::StartTls: {
        auto t = TlsStream::handshake(*s, st.tls);
        if (!t) {
          failure_ = where + t.error().text();
          return;
        }
        tls_ = std::move(*t);
        // Later steps talk through TLS. stream_ stays alive underneath and is declared before
        // tls_, so it is destroyed after it.
        s = tls_.get();
        break;
      }
      // Closes the underlying stream even after StartTls and ends the script, so steps after it do
      // not run.
      case Step::Kind::HangUp:
        (void)stream_->close();
        return;
      case Step::Kind::ReadToEnd: {
        uint8_t buf[4096];
        for (;;) {
          auto n = s->read(buf);
          // A read error counts as the end too, so this step cannot fail the script.
          if (!n || *n == 0) break;
        }
        break;
      }
    }
  }
}

}  // namespace tovrax::fakes
