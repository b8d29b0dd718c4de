// Words of the device's notification proxy.
#pragma once

#include <string_view>

namespace tovrax::notifyproxy {

inline constexpr std::string_view kServiceName = "com.apple.mobile.notification_proxy";

inline constexpr std::string_view kKeyCommand = "Command";
inline constexpr std::string_view kKeyName = "Name";
// Host to device.
inline constexpr std::string_view kCommandPost = "PostNotification";
inline constexpr std::string_view kCommandObserve = "ObserveNotification";
inline constexpr std::string_view kCommandShutdown = "Shutdown";
// Device to host.
inline constexpr std::string_view kCommandRelay = "RelayNotification";
inline constexpr std::string_view kCommandProxyDeath = "ProxyDeath";

// Notifications of the backup sync lock.
inline constexpr std::string_view kSyncWillStart = "com.apple.itunes-mobdev.syncWillStart";
inline constexpr std::string_view kSyncLockRequest = "com.apple.itunes-mobdev.syncLockRequest";
inline constexpr std::string_view kSyncDidStart = "com.apple.itunes-mobdev.syncDidStart";
inline constexpr std::string_view kSyncDidFinish = "com.apple.itunes-mobdev.syncDidFinish";

}  // namespace tovrax::notifyproxy
