// A simulated developer-tools server: the device end of a DTX connection.
//
// SERVICES ANSWER FROM A TABLE. A service is a channel identifier; a host that asks for a channel
// with a known identifier gets it, others are refused with an error reply. Method calls on a channel
// go to the handler registered for (identifier, selector):
//
//   auto dev = std::make_shared<FakeDtxDevice>();
//   dev->onCall("com.apple.instruments.server.services.deviceinfo", "runningProcesses",
//               [](DtxPeerCall& c) { c.reply(plist::ArchiveList{...}); });
//   device->addService("com.apple.instruments.dtservicehub", dev->handler());
//
// A handler may answer at once (reply, replyEmpty, replyError, or send() with a reply template for
// fragments and compression), keep the call and answer later from any thread, or not answer at all.
// A call without a handler that expects a reply gets an error reply. Streamed samples, notices and
// device calls go out through the connection (FakeDtxConn::send, notifyChannelCanceled, callHost).
// Everything the host sent is kept in order (FakeDtxConn::received).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/stream.h"
#include "dtx/message.h"
#include "fakes/device/fake_device.h"

namespace tovrax::fakes {

using dtx::DtxValue;
using dtx::DtxValues;

// One message as the simulated device sends it.
struct DtxPeerMessage {
  uint32_t identifier = 0;  // 0: the connection's next own identifier
  uint32_t conversationIndex = 0;
  uint32_t channelCode = 0;
  bool expectsReply = false;
  uint32_t type = 1;
  std::optional<DtxValue> value;    // archived as the payload
  std::optional<Bytes> rawPayload;  // or exactly these payload bytes
  dtx::DtxAuxiliary aux;
  int fragments = 1;       // above 1: a header-only first fragment, then the body in fragments - 1 pieces
  bool compress = false;   // sent as type 0x707 with the payload in LZ4 blocks
  size_t blockSize = 0;    // compressed block size; 0: one block (later blocks refer back into earlier ones)
};

// The archive of an NSError with a description, as the device reports failures.
Bytes archivedNsError(const std::string& domain, int64_t code, const std::string& description);

class FakeDtxConn;

struct DtxPeerCall {
  std::shared_ptr<FakeDtxConn> conn;
  std::string service;  // the channel's identifier ("global" on channel 0)
  uint32_t channelCode = 0;
  std::string selector;
  DtxValues args;  // each archived argument unarchived; other entries as they came
  dtx::DtxMessage message;

  // A reply template: same identifier and channel, conversation index + 1.
  DtxPeerMessage replyTemplate(uint32_t type = 3) const;
  Status reply(DtxValue v, uint32_t type = 3) const;
  Status replyEmpty() const;  // type 0, no payload
  Status replyError(const std::string& description, int64_t code = 1) const;
  Status send(DtxPeerMessage m) const;
};
using DtxCallHandler = std::function<void(DtxPeerCall&)>;

class FakeDtxDevice;

class FakeDtxConn : public std::enable_shared_from_this<FakeDtxConn> {
 public:
  FakeDtxConn(FakeDtxDevice& dev, StreamPtr s);
  Status send(DtxPeerMessage m);
  Status sendRaw(ByteView bytes);
  // Streams a message (a sample, a notice) on the channel the host opened for a service; fails when
  // the host has not opened one.
  //   conn->push("com.apple.instruments.server.services.sysmontap", {.value = samples, .compress = true});
  Status push(const std::string& identifier, DtxPeerMessage m);
  // The code the host opened for an identifier; 0 when it has none.
  uint32_t channelCode(const std::string& identifier) const;
  // "_channelCanceled:" on channel 0 naming `code` (as an unsigned 32-bit argument).
  Status notifyChannelCanceled(uint32_t code);
  // A method call of the device on a channel.
  Status callHost(uint32_t channelCode, const std::string& selector, const DtxValues& args = {},
                  bool expectsReply = false);

  std::vector<dtx::DtxMessage> received() const;
  // Waits (real time) for a received message matching `pred`, counting from the first message.
  std::optional<dtx::DtxMessage> waitFor(const std::function<bool(const dtx::DtxMessage&)>& pred,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The host's method calls with this selector.
  std::vector<dtx::DtxMessage> calls(const std::string& selector) const;
  void close();
  bool ended() const;

 private:
  friend class FakeDtxDevice;
  void run();
  void handle(const dtx::DtxMessage& m);

  FakeDtxDevice& dev_;
  StreamPtr s_;
  std::mutex sendMu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<dtx::DtxMessage> received_;
  std::map<std::string, uint32_t> codes_;  // identifier -> host channel code
  std::map<uint32_t, std::string> names_;  // host channel code -> identifier
  uint32_t nextIdentifier_ = 1;
  bool ended_ = false;
};

class FakeDtxDevice {
 public:
  FakeDtxDevice();
  ~FakeDtxDevice();

  void addService(const std::string& identifier);
  void onCall(const std::string& identifier, const std::string& selector, DtxCallHandler h);
  // Channel requests for the identifier get an error reply with this description.
  void refuseService(const std::string& identifier, const std::string& description);
  // Channel requests for the identifier are never answered.
  void ignoreChannelRequests(const std::string& identifier);
  // Run on every new connection before anything is read (e.g. the device's own announcement).
  void onConnect(std::function<void(FakeDtxConn&)> fn);

  // The handler for FakeDevice::addService; every connection is served on the calling thread.
  ServiceHandler handler();
  void serve(StreamPtr s);
  // The n-th connection (0 = first), waiting for it in real time.
  std::shared_ptr<FakeDtxConn> connection(size_t n = 0, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  size_t connections() const;
  void stop();

 private:
  friend class FakeDtxConn;
  struct ServiceEntry {
    std::map<std::string, DtxCallHandler> calls;
    std::optional<std::string> refusal;
    bool silent = false;
  };
  std::optional<ServiceEntry> service(const std::string& identifier) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, ServiceEntry> services_;
  std::vector<std::function<void(FakeDtxConn&)>> onConnect_;
  std::vector<std::shared_ptr<FakeDtxConn>> conns_;
};

// The developer-tools server with sample answers, registered on a simulated device under the
// identifier its version uses (the secure proxy, over TLS, before iOS 17; the service hub after).
std::shared_ptr<FakeDtxDevice> addDevToolsServices(FakeDevice& device);

}  // namespace tovrax::fakes
