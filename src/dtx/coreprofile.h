// A kernel-trace (core profile) session: configure trace codes, start, and hand every streamed data
// message to readers through queues that keep the newest events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

struct CoreProfileEvent {
  std::shared_ptr<const DtxValues> Payload;
};

inline constexpr size_t kCoreProfileQueue = 32;

class CoreProfileDispatcher : public DtxDispatcher {
 public:
  void Dispatch(DtxMessage m) override;

  std::mutex subscriberLock;
  std::vector<std::shared_ptr<Chan<CoreProfileEvent>>> subscribers;
};

class CoreProfileSession {
 public:
  ~CoreProfileSession();
  // No list: the default trace codes. Does not wait for the device.
  Status Configure(const std::optional<std::vector<uint64_t>>& codes = std::nullopt);
  Status Start();
  // A queue of the newest data messages, closed once ctx ends.
  std::shared_ptr<Chan<CoreProfileEvent>> Receive(const Context& ctx);

  DtxChannelPtr channel;
  DevToolsConnection* connection = nullptr;
  std::shared_ptr<CoreProfileDispatcher> dispatcher = std::make_shared<CoreProfileDispatcher>();

 private:
  std::mutex hooksMu_;
  std::vector<CancelHook> hooks_;
};
using CoreProfileSessionPtr = std::unique_ptr<CoreProfileSession>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<CoreProfileSessionPtr> openCoreProfileSession(DevToolsConnection& devTools);

}  // namespace tovrax::dtx
