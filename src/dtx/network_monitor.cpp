#include "dtx/network_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "dtx/dtx_protocol.h"
#include "dtx/fanout.h"
#include "plist/archive_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;
namespace ap = plist::archive_protocol;

namespace {

// Argument counts and positions of the three event kinds.
constexpr size_t kInterfaceArgs = 2;
constexpr size_t kConnectionArgs = 7;
constexpr size_t kConnLocal = 0, kConnRemote = 1, kConnInterface = 2, kConnPid = 3, kConnSerial = 6;
constexpr size_t kUpdateArgs = 11;
constexpr size_t kUpdRxPackets = 0, kUpdRxBytes = 1, kUpdTxPackets = 2, kUpdTxBytes = 3, kUpdSerial = 9;

int64_t systemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t uintOr0(const DtxValue& v) { return v.asUint().value_or(0); }

// A socket address travels as bytes, or archived as a data object (a dictionary with its bytes).
ByteView addressBytes(const DtxValue& v) {
  if (const Bytes* b = v.asBytes()) return *b;
  if (const plist::ArchiveDict* d = v.asDict())
    if (auto it = d->find(std::string(ap::kDataKey)); it != d->end())
      if (const Bytes* b = it->second.asBytes()) return *b;
  return {};
}

bool countedInterface(const std::string& name) {
  for (std::string_view prefix : p::kNetworkUncountedInterfacePrefixes)
    if (name.starts_with(prefix)) return false;
  return true;
}

std::string ipv4Text(const uint8_t* a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written "::".
std::string ipv6Text(const uint8_t* a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a, a + 12, kMappedPrefix)) return ipv4Text(a + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestAt = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[5];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<SocketAddress> formatSocketAddress(ByteView b) {
  if (b.size() < 4) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<uint16_t>(b[2] << 8 | b[3]);
  switch (b[1]) {
    case p::kSockaddrFamilyInet:
      if (b.size() < 8) return std::nullopt;
      out.address = ipv4Text(b.data() + 4);
      return out;
    case p::kSockaddrFamilyInet6:
      if (b.size() < 24) return std::nullopt;
      out.address = ipv6Text(b.data() + 8);
      return out;
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- dispatcher

NetworkMonitorDispatcher::NetworkMonitorDispatcher(std::function<int64_t()> unixNow)
    : unixNow_(unixNow ? std::move(unixNow) : systemUnixSeconds) {}

size_t NetworkMonitorDispatcher::interfaceCount() const {
  std::lock_guard l(lock);
  return interfaces_.size();
}

size_t NetworkMonitorDispatcher::connectionCount() const {
  std::lock_guard l(lock);
  return connections_.size();
}

void NetworkMonitorDispatcher::recordInterfaceLocked(const NetworkInterfaceEvent& e) {
  if (auto it = interfaces_.find(e.InterfaceIndex); it != interfaces_.end()) {
    interfaceOrder_.erase(it->second.order);
    interfaces_.erase(it);
  } else if (interfaces_.size() >= kNetworkMaxInterfaces) {
    interfaces_.erase(interfaceOrder_.begin()->second);
    interfaceOrder_.erase(interfaceOrder_.begin());
  }
  uint64_t order = nextOrder_++;
  interfaces_[e.InterfaceIndex] = Interface{e, order};
  interfaceOrder_[order] = e.InterfaceIndex;
}

void NetworkMonitorDispatcher::recordConnectionLocked(const NetworkConnectionEvent& e) {
  ConnectionKey key{e.SerialNumber, e.InterfaceIndex};
  if (auto it = connections_.find(key); it != connections_.end()) {
    connectionOrder_.erase(it->second.order);
    connections_.erase(it);
  } else if (connections_.size() >= kNetworkMaxConnections) {
    connections_.erase(connectionOrder_.begin()->second);
    connectionOrder_.erase(connectionOrder_.begin());
  }
  uint64_t order = nextOrder_++;
  connections_[key] = Connection{e, order};
  connectionOrder_[order] = key;
}

bool NetworkMonitorDispatcher::countedConnectionLocked(uint64_t serial) const {
  for (auto it = connections_.lower_bound({serial, 0}); it != connections_.end() && it->first.first == serial; ++it) {
    auto iface = interfaces_.find(it->first.second);
    if (iface != interfaces_.end() && countedInterface(iface->second.event.Name)) return true;
  }
  return false;
}

std::optional<NetworkEvent> NetworkMonitorDispatcher::parseNetworkEvent(const DtxValue& v) {
  const DtxValues* pair = v.asList();
  if (!pair || pair->size() != 2) return std::nullopt;
  std::optional<uint64_t> kind = (*pair)[0].asUint();
  const DtxValues* args = (*pair)[1].asList();
  if (!kind || !args) return std::nullopt;
  const DtxValues& a = *args;

  NetworkEvent ev;
  switch (*kind) {
    case p::kNetworkEventInterface: {
      if (a.size() < kInterfaceArgs) return std::nullopt;
      auto rec = std::make_shared<NetworkInterfaceEvent>();
      rec->InterfaceIndex = uintOr0(a[0]);
      if (const std::string* name = a[1].asString()) rec->Name = *name;
      {
        std::lock_guard l(lock);
        recordInterfaceLocked(*rec);
      }
      ev.Interface = std::move(rec);
      return ev;
    }
    case p::kNetworkEventConnection: {
      if (a.size() < kConnectionArgs) return std::nullopt;
      auto rec = std::make_shared<NetworkConnectionEvent>();
      if (auto local = formatSocketAddress(addressBytes(a[kConnLocal]))) {
        rec->LocalAddr = std::move(local->address);
        rec->LocalPort = local->port;
      }
      if (auto remote = formatSocketAddress(addressBytes(a[kConnRemote]))) {
        rec->RemoteAddr = std::move(remote->address);
        rec->RemotePort = remote->port;
      }
      rec->InterfaceIndex = uintOr0(a[kConnInterface]);
      // Archives hold non-negative integers as unsigned: any integer that fits is the pid.
      rec->Pid = a[kConnPid].asInt().value_or(0);
      rec->SerialNumber = uintOr0(a[kConnSerial]);
      {
        std::lock_guard l(lock);
        recordConnectionLocked(*rec);
      }
      ev.Connection = std::move(rec);
      return ev;
    }
    case p::kNetworkEventUpdate: {
      if (a.size() < kUpdateArgs) return std::nullopt;
      auto rec = std::make_shared<NetworkUpdateEvent>();
      rec->RxPackets = uintOr0(a[kUpdRxPackets]);
      rec->RxBytes = uintOr0(a[kUpdRxBytes]);
      rec->TxPackets = uintOr0(a[kUpdTxPackets]);
      rec->TxBytes = uintOr0(a[kUpdTxBytes]);
      rec->ConnectionSerial = uintOr0(a[kUpdSerial]);
      rec->Timestamp = unixNow_();
      {
        std::lock_guard l(lock);
        if (!countedConnectionLocked(rec->ConnectionSerial)) return std::nullopt;
      }
      ev.Update = std::move(rec);
      return ev;
    }
    default:
      return std::nullopt;
  }
}

void NetworkMonitorDispatcher::Dispatch(DtxMessage m) {
  if (m.payload.empty()) return;
  auto ev = parseNetworkEvent(m.payload[0]);
  if (!ev) return;
  std::lock_guard l(lock);
  publishNewest(subscribers, *ev);
}

// ---------------------------------------------------------------- monitor

Result<NetworkMonitorPtr> openNetworkMonitor(DevToolsConnection& devTools, std::function<int64_t()> unixNow) {
  auto m = std::make_unique<NetworkMonitor>();
  m->devTools = &devTools;
  m->dispatcher = std::make_shared<NetworkMonitorDispatcher>(std::move(unixNow));
  // Events under codes without a channel reach this monitor too.
  devTools.Conn()->SetMessageDispatcher(m->dispatcher);
  m->channel = TRY_CTX("open network monitor", devTools.RequestChannel(p::kServiceNetworking, m->dispatcher));
  return m;
}

NetworkMonitor::~NetworkMonitor() {
  std::lock_guard hooksLock(hooksMu_);
  hooks_.clear();  // waits for a removal that is running
  if (!dispatcher) return;
  // The dispatcher can outlive the monitor on the connection: end the subscriptions it still feeds.
  std::lock_guard l(dispatcher->lock);
  for (auto& weak : handedOut_)
    if (auto q = weak.lock()) removeAndCloseLocked(dispatcher->subscribers, q);
}

Status NetworkMonitor::Start() { return channel->MethodCallAsync(p::kSelNetworkStart); }

Status NetworkMonitor::Stop() {
  TRY(channel->MethodCall(p::kSelNetworkStop));
  return ok();
}

std::shared_ptr<Chan<NetworkEvent>> NetworkMonitor::Receive(const Context& ctx) {
  auto s = subscribe(ctx, kNetworkEventQueue, dispatcher, &NetworkMonitorDispatcher::lock,
                     &NetworkMonitorDispatcher::subscribers);
  std::lock_guard hooksLock(hooksMu_);
  std::erase_if(handedOut_, [](const auto& w) { return w.expired(); });
  handedOut_.push_back(s.queue);
  hooks_.push_back(std::move(s.hook));
  return s.queue;
}

}  // namespace tovrax::dtx
