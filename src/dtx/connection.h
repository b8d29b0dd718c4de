// A DTX connection over one service stream: a reader task that routes every message to its channel,
// one serialised write path, the channels with their method calls, replies and fragment joining,
// and the connection's own conversation (capabilities, channel requests, channel notices).
//
//   auto conn = newDtxConnection(std::move(stream));
//   auto ch = conn->RequestChannelIdentifier("com.apple.instruments.server.services.deviceinfo", nullptr);
//   auto reply = (*ch)->MethodCall("runningProcesses");
//
// The reader never waits on a client: replies go into one-slot waiters, and dispatchers and
// receivers of device calls are served on each channel's own delivery task through bounded queues
// (a full queue drops the message and logs it).
//
// The reader keeps its connection alive until the stream ends: Close() ends it (dropping the last
// reference does not). When the connection ends, every waiting call, receiver and channel request
// wakes with errDtxConnectionClosed.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "dtx/message.h"

namespace tovrax::dtx {

class DtxConnection;
class DtxChannel;

// Sink of messages for a channel or for the connection.
class DtxDispatcher {
 public:
  virtual ~DtxDispatcher() = default;
  virtual void Dispatch(DtxMessage m) = 0;
};
using DtxDispatcherPtr = std::shared_ptr<DtxDispatcher>;

// Acknowledges what it receives, and nothing else.
class DtxDefaultDispatcher : public DtxDispatcher {
 public:
  explicit DtxDefaultDispatcher(std::weak_ptr<DtxConnection> conn) : connection(std::move(conn)) {}
  void Dispatch(DtxMessage m) override;
  std::weak_ptr<DtxConnection> connection;
};

// Keeps the newest messages up to its queue's capacity, never acknowledging.
class DtxNullDispatcher : public DtxDispatcher {
 public:
  explicit DtxNullDispatcher(size_t capacity) : queue(std::make_shared<Chan<DtxMessage>>(capacity)) {}
  void Dispatch(DtxMessage m) override;
  std::shared_ptr<Chan<DtxMessage>> queue;
};

// A dispatcher from a function.
class DtxFuncDispatcher : public DtxDispatcher {
 public:
  explicit DtxFuncDispatcher(std::function<void(DtxMessage)> fn) : fn_(std::move(fn)) {}
  void Dispatch(DtxMessage m) override { fn_(std::move(m)); }

 private:
  std::function<void(DtxMessage)> fn_;
};

// Limits and clocks; tests shorten them.
struct DtxOptions {
  Duration callTimeout = std::chrono::seconds(5);  // method calls and channel requests
  Duration assemblerTimeout = std::chrono::seconds(30);  // a half-joined message is dropped after this
  size_t maxAssemblers = 8;  // half-joined messages per channel; the oldest goes first
  size_t channelRequestQueue = 5;
  size_t deliveryQueue = 1024;  // per channel, for its dispatcher
  size_t receiverQueue = 64;    // per registered selector
  Clock* clock = nullptr;       // null: the system clock
};

using DtxChannelOption = std::function<void(DtxChannel&)>;
using DtxChannelPtr = std::shared_ptr<DtxChannel>;

// Identities of the channel and call failures (each error has a text of its own).
inline const Sentinel errDtxCallFailed{"dtx: method call failed"};
inline const Sentinel errDtxChannelFault{"dtx: channel canceled"};
inline const Sentinel errDtxChannelRejected{"dtx: channel rejected"};
inline const Sentinel errDtxChannelRefused{"dtx: channel refused"};

class DtxChannel : public std::enable_shared_from_this<DtxChannel> {
 public:
  ~DtxChannel();
  std::shared_ptr<DtxConnection> Connection() const { return conn_.lock(); }
  int64_t Code() const { return code_; }
  const std::string& Name() const { return name_; }
  Duration Timeout() const { return timeout_; }
  void SetTimeout(Duration d) { timeout_ = d; }

  // Done once the device has canceled the channel.
  const Context& Fault() const { return fault_; }
  Status FaultErr() const;
  // Done once the device has answered no call with an error.
  const Context& Rejected() const { return rejected_; }
  Status RejectedErr() const;

  // Calls a method and waits for its reply (the channel's timeout unless ctx brings a deadline).
  // An error reply gives an errDtxCallFailed error that carries the reply (err.as<DtxMessage>()).
  Result<DtxMessage> MethodCall(std::string_view selector, const DtxValues& args = {});
  Result<DtxMessage> MethodCallWithContext(const Context& ctx, std::string_view selector, const DtxValues& args = {});
  Result<DtxMessage> MethodCallWithAuxiliary(std::string_view selector, const DtxAuxiliary& aux);
  // Sends the call without waiting for anything.
  Status MethodCallAsync(std::string_view selector, const DtxValues& args = {});
  // One message with the channel's next identifier.
  Status Send(bool expectsReply, uint32_t messageType, ByteView payload, const DtxAuxiliary& aux);

  // Calls the device makes on this channel, taken by selector.
  void RegisterMethodForRemote(std::string_view selector);
  Result<DtxMessage> ReceiveMethodCall(std::string_view selector);
  Result<DtxMessage> ReceiveMethodCallWithContext(const Context& ctx, std::string_view selector);

  // Routing of one incoming message; called by the connection's reader.
  void Dispatch(DtxMessage m);

  // For tests: waiters and half-joined messages still held.
  size_t pendingWaiters() const;
  size_t pendingAssemblers() const;

 private:
  friend class DtxConnection;
  struct Assembly {
    DtxFragmentAssembler assembler;
    TimePoint started;
  };
  using Waiter = std::shared_ptr<Chan<Result<DtxMessage>>>;

  DtxChannel(int64_t code, std::string name, std::weak_ptr<DtxConnection> conn, DtxDispatcherPtr d,
             int64_t nextIdentifier, const DtxOptions& opts, bool inlineDispatch);

  Result<DtxMessage> invokeMethod(const Context& ctx, std::string_view selector, const DtxAuxiliary& aux);
  Result<DtxMessage> sendAndWait(const Context& ctx, bool expectsReply, uint32_t type, ByteView payload,
                                 const DtxAuxiliary& aux);
  void deliverToChannel(DtxMessage m);
  void handToDispatcher(DtxMessage m);
  void markChannelFault(Error e);
  void markChannelRejected(Error e);
  // The connection ended: every waiter and receiver wakes with `why`.
  void shutdown(const Error& why);
  void expireAssemblersLocked(TimePoint now);
  int64_t takeIdentifierLocked() { return nextIdentifier_++; }

  const int64_t code_;
  const std::string name_;
  const std::weak_ptr<DtxConnection> conn_;
  DtxDispatcherPtr dispatcher_;
  const DtxOptions opts_;
  const bool inline_;
  Clock& clock_;
  std::atomic<Duration> timeout_;

  mutable std::mutex mu_;
  int64_t nextIdentifier_;
  std::map<uint32_t, Waiter> waiters_;
  std::vector<uint32_t> abandoned_;  // calls that gave up: their late replies are absorbed
  std::map<uint32_t, Assembly> assemblers_;
  std::map<std::string, std::shared_ptr<Chan<DtxMessage>>, std::less<>> receivers_;
  bool shut_ = false;
  std::unique_ptr<Error> shutErr_;

  Context fault_ = Context::background().withCancel();
  std::unique_ptr<Error> faultErr_;
  Context rejected_ = Context::background().withCancel();
  std::unique_ptr<Error> rejectedErr_;

 public:
  struct Delivery;

 private:
  // The delivery task of the dispatcher, started with the first message for it.
  std::shared_ptr<Delivery> delivery_;
};

class DtxConnection : public std::enable_shared_from_this<DtxConnection> {
 public:
  ~DtxConnection();
  DtxConnection(const DtxConnection&) = delete;
  DtxConnection& operator=(const DtxConnection&) = delete;

  // Closes the stream. The connection's end error stays empty unless the reader ended it first.
  Status Close();
  // Done when the connection has ended.
  const Context& Closed() const { return closed_; }
  // How it ended: ok() while open or after a clean Close.
  Status Err() const;
  const DtxChannelPtr& GlobalChannel() const { return global_; }
  const DtxOptions& Options() const { return opts_; }

  // Writes one encoded message.
  Status Send(ByteView encoded);
  void SetMessageDispatcher(DtxDispatcherPtr d);
  // Hands a message to the connection-level dispatcher (off the reader task).
  void Dispatch(DtxMessage m);

  // Opens a channel to a service of the device. A request the device refuses (error reply) or does
  // not answer in time is an error; no channel is kept then.
  Result<DtxChannelPtr> RequestChannelIdentifier(std::string_view identifier, DtxDispatcherPtr d,
                                                 const std::vector<DtxChannelOption>& options = {});
  // Waits for the device to ask for a channel and keeps it under code -1.
  Result<DtxChannelPtr> ForChannelRequest(const Context& ctx, DtxDispatcherPtr d);
  DtxChannelPtr AddDefaultChannelReceiver(DtxDispatcherPtr d);
  // Kept for callers of the original interface; it has no effect.
  void SetProcessMessageListener(std::function<void(const DtxMessage&)>) {}

  // The channel stored under a code, or null.
  DtxChannelPtr channel(int64_t code) const;
  // Acknowledges a message that expects a reply.
  void sendAck(const DtxMessage& m);

 private:
  friend std::shared_ptr<DtxConnection> newDtxConnection(StreamPtr stream, DtxOptions opts);
  friend class GlobalChannelDispatcher;
  friend class DtxChannel;
  DtxConnection(StreamPtr stream, DtxOptions opts);
  void start();
  void announceCapabilities();
  void readLoop();
  void closeDtxConnection(Error e, bool isError);
  void faultNotifiedChannel(const DtxMessage& m);
  void globalDispatch(DtxMessage m);
  DtxChannelPtr makeChannel(int64_t code, std::string name, DtxDispatcherPtr d, int64_t nextIdentifier,
                            bool inlineDispatch = false);
  void storeChannel(const DtxChannelPtr& ch);

  StreamPtr stream_;
  const DtxOptions opts_;
  std::mutex sendMu_;
  int64_t nextChannelCode_ = 1;
  mutable std::mutex channelsMu_;
  std::map<int64_t, DtxChannelPtr> channels_;
  DtxChannelPtr global_;
  Chan<DtxMessage> channelRequests_;
  mutable std::shared_mutex dispatcherMu_;
  DtxDispatcherPtr dispatcher_;
  std::shared_ptr<DtxChannel::Delivery> delivery_;  // the connection-level dispatcher's task
  Context closed_ = Context::background().withCancel();
  mutable std::mutex closeMu_;
  bool ended_ = false;
  std::unique_ptr<Error> closeErr_;
  std::mutex workersMu_;
  std::vector<std::thread> workers_;  // the reader and the delivery tasks
  std::thread::id readerId_;
  std::shared_ptr<DtxChannel::Delivery> startDelivery(const std::string& name);
  void joinWorkers();
};

using DtxConnectionPtr = std::shared_ptr<DtxConnection>;

// Starts the reader and sends the capabilities announcement. Never fails.
DtxConnectionPtr newDtxConnection(StreamPtr stream, DtxOptions opts = {});

// "<n bytes>" forms of values for log lines.
std::string formatDtxValue(const DtxValue& v);

}  // namespace tovrax::dtx
