// Client of the device's notification proxy: posts named notifications; a background reader
// consumes what the device sends until the service ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/spawn.h"
#include "base/stream.h"
#include "services/notification_protocol.h"

namespace tovrax {

struct DeviceHandle;

struct NotificationMessage {
  std::string Command;
  std::string Name;  // left out when empty
  static constexpr auto fields() {
    return std::tuple{rec::field("Command", &NotificationMessage::Command),
                      rec::field("Name", &NotificationMessage::Name, {.omitEmpty = true})};
  }
};

class NotificationProxy {
 public:
  // Starts the reader on the stream.
  explicit NotificationProxy(StreamPtr stream);
  // Closes (when not closed yet) and waits for the reader.
  ~NotificationProxy();
  NotificationProxy(const NotificationProxy&) = delete;
  NotificationProxy& operator=(const NotificationProxy&) = delete;

  Status Post(std::string_view name);
  // Sends the shutdown message once and closes the stream; a second call does nothing.
  Status Close();

  // Observations: whether the reader still runs, and the relayed notifications it consumed.
  bool readerRunning() const { return readerRunning_.load(); }
  int relayedCount() const { return relayed_.load(); }
  // Waits for the reader to end.
  void waitReader() { reader_.join(); }

 private:
  void notificationReadLoop();

  StreamPtr stream_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> readerRunning_{true};
  std::atomic<int> relayed_{0};
  Worker reader_;
};

Result<std::unique_ptr<NotificationProxy>> newNotificationProxy(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<NotificationProxy>> newNotificationProxy(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
