// The device's network activity: after Start the device streams interfaces, connections on them and
// traffic updates per connection. The dispatcher decodes each event, remembers the interfaces and
// connections it was told about, and fans events out to subscribers through queues that keep the
// newest events (the connection's reader never waits on a subscriber). Updates pass only for a
// known connection on a known interface that is no tunnel or host link ("utun", "anpi").
//
// The remembered interfaces and connections are keyed (an interface by its index, a connection by
// its interface and serial number) and bounded, so a long session neither grows without limit nor
// slows down: a new announcement replaces the one before it under the same key, and when a table is
// full the entry announced longest ago goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

struct NetworkInterfaceEvent {
  uint64_t InterfaceIndex = 0;
  std::string Name;
  static constexpr auto fields() {
    return std::tuple{rec::field("InterfaceIndex", &NetworkInterfaceEvent::InterfaceIndex),
                      rec::field("Name", &NetworkInterfaceEvent::Name)};
  }
};

struct NetworkConnectionEvent {
  uint64_t InterfaceIndex = 0;
  int64_t Pid = 0;
  uint64_t SerialNumber = 0;
  std::string LocalAddr;
  uint16_t LocalPort = 0;
  std::string RemoteAddr;
  uint16_t RemotePort = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("InterfaceIndex", &NetworkConnectionEvent::InterfaceIndex),
                      rec::field("Pid", &NetworkConnectionEvent::Pid),
                      rec::field("SerialNumber", &NetworkConnectionEvent::SerialNumber),
                      rec::field("LocalAddr", &NetworkConnectionEvent::LocalAddr),
                      rec::field("LocalPort", &NetworkConnectionEvent::LocalPort),
                      rec::field("RemoteAddr", &NetworkConnectionEvent::RemoteAddr),
                      rec::field("RemotePort", &NetworkConnectionEvent::RemotePort)};
  }
};

struct NetworkUpdateEvent {
  uint64_t RxPackets = 0;
  uint64_t RxBytes = 0;
  uint64_t TxPackets = 0;
  uint64_t TxBytes = 0;
  uint64_t ConnectionSerial = 0;
  int64_t Timestamp = 0;  // Unix seconds on the host: the device sends no time
  static constexpr auto fields() {
    return std::tuple{rec::field("RxPackets", &NetworkUpdateEvent::RxPackets, {.json = "rxPackets"}),
                      rec::field("RxBytes", &NetworkUpdateEvent::RxBytes, {.json = "rxBytes"}),
                      rec::field("TxPackets", &NetworkUpdateEvent::TxPackets, {.json = "txPackets"}),
                      rec::field("TxBytes", &NetworkUpdateEvent::TxBytes, {.json = "txBytes"}),
                      rec::field("ConnectionSerial", &NetworkUpdateEvent::ConnectionSerial, {.json = "connectionSerial"}),
                      rec::field("Timestamp", &NetworkUpdateEvent::Timestamp, {.json = "timestamp"})};
  }
};

// Exactly one of the three is set.
struct NetworkEvent {
  std::shared_ptr<NetworkInterfaceEvent> Interface;
  std::shared_ptr<NetworkConnectionEvent> Connection;
  std::shared_ptr<NetworkUpdateEvent> Update;
  static constexpr auto fields() {
    return std::tuple{rec::field("Interface", &NetworkEvent::Interface),
                      rec::field("Connection", &NetworkEvent::Connection),
                      rec::field("Update", &NetworkEvent::Update)};
  }
};

inline constexpr size_t kNetworkEventQueue = 64;
inline constexpr size_t kNetworkMaxInterfaces = 256;
inline constexpr size_t kNetworkMaxConnections = 4096;

class NetworkMonitorDispatcher : public DtxDispatcher {
 public:
  // unixNow gives the host's time in whole Unix seconds for update events; null: the system clock.
  explicit NetworkMonitorDispatcher(std::function<int64_t()> unixNow = nullptr);
  void Dispatch(DtxMessage m) override;
  // Decodes one streamed value and records announced interfaces and connections. Malformed values,
  // and updates for no counted connection, give nothing.
  std::optional<NetworkEvent> parseNetworkEvent(const DtxValue& v);

  size_t interfaceCount() const;
  size_t connectionCount() const;

  // Guards the subscribers and both tables.
  mutable std::mutex lock;
  std::vector<std::shared_ptr<Chan<NetworkEvent>>> subscribers;

 private:
  struct Interface {
    NetworkInterfaceEvent event;
    uint64_t order = 0;
  };
  struct Connection {
    NetworkConnectionEvent event;
    uint64_t order = 0;
  };
  // Connections are keyed (serial number, interface index), so that an update finds its serial's
  // connections as one range.
  using ConnectionKey = std::pair<uint64_t, uint64_t>;

  void recordInterfaceLocked(const NetworkInterfaceEvent& e);
  void recordConnectionLocked(const NetworkConnectionEvent& e);
  bool countedConnectionLocked(uint64_t serial) const;

  std::function<int64_t()> unixNow_;
  uint64_t nextOrder_ = 0;
  std::map<uint64_t, Interface> interfaces_;           // by interface index
  std::map<uint64_t, uint64_t> interfaceOrder_;        // announcement order -> interface index
  std::map<ConnectionKey, Connection> connections_;
  std::map<uint64_t, ConnectionKey> connectionOrder_;  // announcement order -> key
};

class NetworkMonitor {
 public:
  ~NetworkMonitor();
  // Asks the device to start streaming; does not wait for it.
  Status Start();
  // Asks the device to stop and waits for its answer.
  Status Stop();
  // A queue of the newest events, closed once ctx ends (or the monitor is gone).
  std::shared_ptr<Chan<NetworkEvent>> Receive(const Context& ctx);

  DtxChannelPtr channel;
  DevToolsConnection* devTools = nullptr;
  std::shared_ptr<NetworkMonitorDispatcher> dispatcher;

 private:
  std::mutex hooksMu_;
  std::vector<CancelHook> hooks_;
  std::vector<std::weak_ptr<Chan<NetworkEvent>>> handedOut_;
};
using NetworkMonitorPtr = std::unique_ptr<NetworkMonitor>;

// Installs the monitor's dispatcher on the connection (a later streaming client replaces it) and
// opens the channel. Fails when the device refuses the channel or does not answer in time.
Result<NetworkMonitorPtr> openNetworkMonitor(DevToolsConnection& devTools, std::function<int64_t()> unixNow = nullptr);

struct SocketAddress {
  std::string address;
  uint16_t port = 0;
};
// The text and port of a BSD socket address (IPv4, or IPv6 in its RFC 5952 form with IPv4-mapped
// addresses dotted); nothing for another family or too few bytes.
std::optional<SocketAddress> formatSocketAddress(ByteView b);

}  // namespace tovrax::dtx
