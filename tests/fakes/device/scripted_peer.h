// A peer that plays a fixed script over a stream of framed property lists, in the manner of mocked
// reads and writes: "expect a request like this, send that, then hang up".
//
//   ScriptedPeer peer(std::move(serverEnd), {
//       Step::expect({{"Request", "GetValue"}}),     // every listed key must match
//       Step::send(Value::dict({{"Value", "iPhone"}})),
//       Step::hangUp(),
//   });
//   ... run the client on the other end ...
//   EXPECT_TRUE(peer.finish()) << peer.failure();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/stream.h"
#include "device/tls.h"
#include "plist/value.h"

namespace tovrax::fakes {

struct Step {
  enum class Kind { Expect, Send, SendRaw, StartTls, HangUp, ReadToEnd };
  Kind kind;
  plist::ValuePtr message;                         // Expect: keys that must match; Send: the message
  std::function<bool(const plist::ValuePtr&)> check;  // Expect: an extra check of the whole request
  Bytes raw;                                       // SendRaw
  TlsConfig tls;                                   // StartTls (server side)

  static Step expect(plist::ValuePtr keys, std::function<bool(const plist::ValuePtr&)> check = nullptr);
  static Step send(plist::ValuePtr message);
  static Step sendRaw(Bytes bytes);
  static Step startTls(TlsConfig serverConfig);
  static Step hangUp();
  // Reads until the client closes (keeps the stream open meanwhile).
  static Step readToEnd();
};

class ScriptedPeer {
 public:
  ScriptedPeer(StreamPtr stream, std::vector<Step> steps);
  ~ScriptedPeer();
  // Waits for the script to end; true when every step went as scripted.
  bool finish();
  std::string failure() const { return failure_; }
  // The requests read by Expect steps, in order.
  const std::vector<plist::ValuePtr>& received() const { return received_; }

 private:
  void play();
  StreamPtr stream_;
  std::unique_ptr<Stream> tls_;
  std::vector<Step> steps_;
  std::vector<plist::ValuePtr> received_;
  std::string failure_;
  std::thread thread_;
  bool joined_ = false;
};

// True when every key of `want` is in `got` with an equal value.
bool plistHasKeys(const plist::ValuePtr& got, const plist::ValuePtr& want);

}  // namespace tovrax::fakes
