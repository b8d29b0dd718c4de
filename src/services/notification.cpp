#include "services/notification.h"

#include "device/framing.h"
#include "device/manager.h"

namespace tovrax {

namespace np = notifyproxy;

NotificationProxy::NotificationProxy(StreamPtr stream) : stream_(std::move(stream)) {
  reader_ = spawnJoinable("notification proxy reader", [this] { notificationReadLoop(); });
}

NotificationProxy::~NotificationProxy() {
  (void)Close();
  reader_.join();
}

void NotificationProxy::notificationReadLoop() {
  for (;;) {
    auto body = PlistFramer::Decode(*stream_);
    if (!body) break;
    NotificationMessage msg;
    if (!unmarshalPlist(*body, msg)) break;
    if (msg.Command == np::kCommandProxyDeath) break;
    if (msg.Command == np::kCommandRelay) relayed_.fetch_add(1);
    // Any other command is ignored.
  }
  readerRunning_.store(false);
}

Status NotificationProxy::Post(std::string_view name) {
  return PlistFramer::Encode(*stream_, NotificationMessage{std::string(np::kCommandPost), std::string(name)});
}

Status NotificationProxy::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ok();
    closed_ = true;
  }
  (void)PlistFramer::Encode(*stream_, NotificationMessage{std::string(np::kCommandShutdown), ""});
  return stream_->close();
}

Result<std::unique_ptr<NotificationProxy>> newNotificationProxy(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("notification proxy: no device given");
  auto conn = device->Dial(ctx, np::kServiceName);
  if (!conn) return fail(wrap("notification proxy: start service", std::move(conn).error()));
  return std::make_unique<NotificationProxy>(std::move(*conn));
}

Result<std::unique_ptr<NotificationProxy>> newNotificationProxy(const Context& ctx, const DeviceHandle& device) {
  return newNotificationProxy(ctx, &device);
}

}  // namespace tovrax
