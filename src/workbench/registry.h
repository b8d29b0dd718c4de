// The device registry: the attached devices as the page sees them, the process-wide selection
// (the last click wins), the per-device property cache, and the helpers through which every
// device-facing service gets a fresh handle of the selected device.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "device/manager.h"

namespace tovrax::workbench {

// Texts of the registry's own errors; the message translator turns them into catalogue messages.
inline const Sentinel errNoDeviceSelected{"no device selected"};
inline const Sentinel errDeviceNotListed{"device not found"};
// The text of a pairing the device no longer accepts (lockdown and the TLS layer report it so).
inline constexpr std::string_view kStalePairingMarker = "InvalidHostID";

inline constexpr std::string_view kDeviceListMessageType = "Device";
inline constexpr uint16_t kLockdownPort = 62078;

struct DeviceListProperties {
  std::string ConnectionType;
  uint64_t DeviceID = 0;
  std::string SerialNumber;  // the UDID
  std::string DeviceName;
  std::string DeviceVersion;
  static constexpr auto fields() {
    return std::tuple{rec::field("ConnectionType", &DeviceListProperties::ConnectionType),
                      rec::field("DeviceID", &DeviceListProperties::DeviceID),
                      rec::field("SerialNumber", &DeviceListProperties::SerialNumber),
                      rec::field("DeviceName", &DeviceListProperties::DeviceName),
                      rec::field("DeviceVersion", &DeviceListProperties::DeviceVersion)};
  }
};

struct DeviceListItem {
  uint64_t DeviceID = 0;
  std::string MessageType;
  DeviceListProperties Properties;
  static constexpr auto fields() {
    return std::tuple{rec::field("DeviceID", &DeviceListItem::DeviceID),
                      rec::field("MessageType", &DeviceListItem::MessageType),
                      rec::field("Properties", &DeviceListItem::Properties)};
  }
};

struct DeviceList {
  std::vector<DeviceListItem> Devices;
  static constexpr auto fields() { return std::tuple{rec::field("DeviceList", &DeviceList::Devices)}; }
};

// How long the page's device list may spend reading names from the devices.
struct ListLimits {
  Duration perDevice = std::chrono::seconds(5);
  Duration overall = std::chrono::seconds(15);
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(std::shared_ptr<DeviceManager> manager) : manager_(std::move(manager)) {}

  DeviceManager& manager() const { return *manager_; }
  std::shared_ptr<DeviceManager> managerPtr() const { return manager_; }

  // The attached devices, USB first, then by lower-cased name (UDID when unnamed), then UDID.
  // refresh reads every device's properties; otherwise the cache serves the known ones. Only the
  // daemon's failure fails the list. Each device's read has its own deadline under an overall one,
  // so a device that never answers costs at most limits.perDevice.
  Result<std::vector<DeviceHandle>> List(const Context& ctx, bool refresh, const ListLimits& limits = {});
  Result<DeviceHandle> Get(const Context& ctx, const std::string& udid, uint64_t deviceID);
  Result<DeviceHandle> GetByID(const Context& ctx, uint64_t deviceID);

  void fillProperties(const Context& ctx, DeviceHandle& handle);
  void readDeviceProperties(const Context& ctx, DeviceHandle& handle);

  // Tests replace the lockdown read (a silent device, a slow one).
  using PropertyReader = std::function<Status(const Context& ctx, DeviceRegistry& reg, DeviceHandle& handle)>;
  void setPropertyReader(PropertyReader r) { reader_ = std::move(r); }

 private:
  Status readFromLockdown(const Context& ctx, DeviceHandle& handle);
  std::shared_ptr<DeviceManager> manager_;
  PropertyReader reader_;
};

// The default pair-record store and a manager at the daemon's default address.
Result<DeviceRegistry> newDeviceRegistry();

// The stable sort of the device list.
bool deviceListLess(const DeviceHandle& a, const DeviceHandle& b);
void sortDeviceHandles(std::vector<DeviceHandle>& handles);
// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept).
std::string lowerUnicode(std::string_view s);

// ---- selection ----
std::optional<DeviceHandle> selectedDevice();
std::optional<DeviceListItem> selectedItem();
Status requireSelectedDevice();
Result<DeviceHandle> currentDevice(const Context& ctx);
uint64_t beginSelection();
std::pair<std::optional<DeviceListItem>, bool> commitSelection(const DeviceHandle& handle, uint64_t generation);
void clearSelectionIf(const std::string& udid);
// Empties the selection (tests).
void resetSelectionForTest();

bool deviceStillListed(const DeviceRegistry* registry, const Context& ctx, const std::string& udid, uint64_t deviceID);
DeviceListItem toDeviceListItem(const DeviceHandle& handle);

// ---- property cache ----
std::optional<DeviceProperties> propertyCacheGet(const std::string& udid);
void propertyCachePut(const std::string& udid, const DeviceProperties& props);
void propertyCacheDrop(const std::string& udid);

void fillDeviceSerialNumber(const Context& ctx, DeviceHandle* handle);
bool isPairingError(const Error* err);
void forgetDevicePairing(const std::string& udid);

}  // namespace tovrax::workbench
