// The device manager: devices reported by the USB multiplexer daemon, attach/detach subscriptions,
// pair records (store first, then the daemon), lockdown sessions, plain device ports, and the device
// handles whose dial function opens any named service of their device.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "device/device_conn.h"
#include "device/lockdown.h"
#include "device/pair_record.h"
#include "device/usbmux.h"

namespace tovrax {

inline const Sentinel errServiceUnavailable{"service unavailable"};
inline const Sentinel errNoServiceDialer{"no service dialer"};
inline const Sentinel errDeviceNotFound{"device not found"};

// An error that is errServiceUnavailable and reads `service unavailable: "name"`.
Error serviceUnavailableError(std::string_view service);

struct DeviceProperties {
  std::string Name, ProductType, ProductVersion, BuildVersion, SerialNumber, ConnectionType;
  // The leading decimal digits of ProductVersion ("17.4.1" -> 17); 0 when it starts otherwise.
  int MajorVersion() const;

  static constexpr auto fields() {
    return std::tuple{rec::field("Name", &DeviceProperties::Name),
                      rec::field("ProductType", &DeviceProperties::ProductType),
                      rec::field("ProductVersion", &DeviceProperties::ProductVersion),
                      rec::field("BuildVersion", &DeviceProperties::BuildVersion),
                      rec::field("SerialNumber", &DeviceProperties::SerialNumber),
                      rec::field("ConnectionType", &DeviceProperties::ConnectionType)};
  }
};

// What a handle needs of a tunnel to a newer device. The tunnel layer implements it (the network
// path: look the service up in the discovery map and connect through the tunnel); openServiceConn
// only calls dialService and falls back to lockdown on errServiceUnavailable.
class DeviceTunnel {
 public:
  virtual ~DeviceTunnel() = default;
  // Opens a service through the tunnel; errServiceUnavailable (by identity) when it is not offered.
  virtual Result<ServiceConnPtr> dialService(const Context& ctx, std::string_view name) = 0;
  // The service-discovery map (name -> port), or none.
  virtual std::optional<std::map<std::string, uint16_t>> services() const = 0;
};

struct DeviceHandle;

struct DialOptions {
  // Skip the tunnel even when the handle has one (lockdown path only).
  bool noTunnel = false;
};

// Opens a named service of `self`.
using ServiceDialFunc =
    std::function<Result<ServiceConnPtr>(const Context& ctx, const DeviceHandle& self, std::string_view service,
                                         const DialOptions& opts)>;

struct DeviceHandle {
  std::string UDID;
  uint64_t DeviceID = 0;
  DeviceProperties Properties;
  std::shared_ptr<DeviceTunnel> Tunnel;
  ServiceDialFunc dial;

  void SetDialFunc(ServiceDialFunc f) { dial = std::move(f); }
  // errNoServiceDialer without a dial function.
  Result<ServiceConnPtr> Dial(const Context& ctx, std::string_view service) const;
  // Like Dial, but never through the tunnel. The handle itself is not changed, so it is safe to use
  // from several threads at once.
  Result<ServiceConnPtr> DialDirect(const Context& ctx, std::string_view service) const;
  // The tunnel's service map; none without a tunnel.
  std::optional<std::map<std::string, uint16_t>> ListServices() const;

  // The tunnel and the dial function are live objects, not data: neither is serialised.
  static constexpr auto fields() {
    return std::tuple{rec::field("UDID", &DeviceHandle::UDID), rec::field("DeviceID", &DeviceHandle::DeviceID),
                      rec::field("Properties", &DeviceHandle::Properties)};
  }
};

enum class DeviceEventKind : int { DeviceAttached = 1, DeviceDetached = 2 };

struct DeviceChangeEvent {
  DeviceEventKind Kind = DeviceEventKind::DeviceAttached;
  DeviceHandle Device;
};

// One subscription to attach/detach events. Events arrive on events(); the channel closes when the
// caller's context ends, Stop() is called or the daemon connection fails. After it closed, Err()
// tells the two apart: ok() for a stop or an ended context, the listener's failure otherwise.
class DeviceSubscription {
 public:
  ~DeviceSubscription();
  Chan<DeviceChangeEvent>& events() { return *events_; }
  // Safe to call any number of times, from any thread.
  void Stop();
  // Waits until the event task has ended, then returns how it ended.
  Status Wait();
  // How it ended so far (ok() while it runs).
  Status Err() const;

 private:
  friend class DeviceManager;
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Chan<DeviceChangeEvent>> events_;
};

class DeviceManager {
 public:
  // address empty: the daemon's default addressing (environment override, then the built-in path).
  explicit DeviceManager(std::string address = "", std::shared_ptr<PairRecordStoreAPI> store = nullptr);

  Result<std::vector<DeviceHandle>> List();
  // UDID and connection type may be empty. The context is accepted and not used.
  Result<DeviceHandle> GetWithConnection(const Context& ctx, std::string_view udid, std::string_view connectionType);
  Result<std::shared_ptr<DeviceSubscription>> Subscribe(const Context& ctx);
  Status DeletePairRecord(const std::string& udid);
  Result<LockdownClientPtr> OpenLockdown(const Context& ctx, const DeviceHandle& handle);
  Result<StreamPtr> OpenTCP(const Context& ctx, const DeviceHandle& handle, uint16_t port);
  void FillSerialNumber(const Context& ctx, DeviceHandle& handle);

  Result<PairRecord> loadPairRecord(const std::string& udid);
  // The dial function installed on every handle the manager makes. The manager must outlive them.
  Result<ServiceConnPtr> openServiceConn(const Context& ctx, const DeviceHandle& handle, std::string_view service,
                                         const DialOptions& opts);

  const std::string& address() const { return address_; }

 private:
  Result<std::unique_ptr<UsbmuxConn>> dialManagerUsbmux();
  DeviceHandle makeHandle(const UsbmuxDeviceEntry& e, bool withType);

  std::string address_;
  std::shared_ptr<PairRecordStoreAPI> store_;
};

}  // namespace tovrax
