// The bound DeviceService: the device list, selection, the attach/detach listener with its page
// events, and the device details.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/envelope.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "device/manager.h"
#include "workbench/registry.h"

namespace tovrax::workbench {

inline constexpr std::string_view kEventDeviceListen = "event_DeviceListenMessage";
inline constexpr std::string_view kEventDeviceListenError = "event_DeviceListenError";
inline constexpr std::string_view kMessageAttached = "Attached";
inline constexpr std::string_view kMessageDetached = "Detached";
// Message ids of the two listener failures.
inline constexpr std::string_view kListenRegistryFailId = "get_device_list_fail";
inline constexpr std::string_view kListenSubscribeFailId = "ideviceService_fail";
// The text of a selection a later click has replaced; it is a catalogue id, so the page shows it.
inline const Sentinel errSelectionSuperseded{"operation_fail"};

struct DeviceEvent {
  std::string MessageType;
  uint64_t DeviceID = 0;
  DeviceListProperties Properties;
  static constexpr auto fields() {
    return std::tuple{rec::field("MessageType", &DeviceEvent::MessageType),
                      rec::field("DeviceID", &DeviceEvent::DeviceID),
                      rec::field("Properties", &DeviceEvent::Properties)};
  }
};

// One run of a subscription: next() gives the next event, none once the queue has closed.
struct EventSource {
  std::function<std::optional<DeviceChangeEvent>()> next;
  std::function<void()> stop;
};

// What the listener uses; tests replace parts of it.
struct ListenerDeps {
  std::function<Result<DeviceRegistry>()> newRegistry;
  std::function<Result<EventSource>(DeviceRegistry&)> subscribe;
  std::function<bool(DeviceRegistry&, const std::string& udid, uint64_t deviceID)> stillListed;
  std::function<void(std::string_view event, const Json& value)> emit;
  // Waits the 3 s between subscriptions; false ends the loop (tests).
  std::function<bool()> waitRetry;
};
ListenerDeps defaultListenerDeps();

bool deviceListenerStart();
void deviceListenerStop();
// The listener's loop with its dependencies (StartDeviceListener runs it with the defaults).
void runDeviceListener(const ListenerDeps& deps);

class DeviceService {
 public:
  app::ResultEnvelope ListDevices();
  app::ResultEnvelope SelectDeviceById(int64_t deviceID);
  void StartDeviceListener();
  app::ResultEnvelope DeviceInfo();
  app::ResultEnvelope DeviceInfoMore();

  ListLimits listLimits;
  // What DeviceInfo and DeviceInfoMore run; tests put a failing body in.
  std::function<app::ResultEnvelope()> infoBody, infoMoreBody;
};

}  // namespace tovrax::workbench
