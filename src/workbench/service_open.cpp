#include "workbench/service_open.h"

#include <map>
#include <mutex>

#include "device/tunnel.h"

namespace tovrax::workbench {

namespace {

struct TunnelCache {
  std::mutex mu;
  std::optional<std::map<std::string, std::shared_ptr<DeviceTunnel>>> map;
  TunnelOpener opener;
};
TunnelCache& tunnels() {
  static TunnelCache c;
  return c;
}

Result<std::shared_ptr<DeviceTunnel>> openTunnel(const Context& ctx, const DeviceHandle& h) {
  TunnelOpener opener;
  {
    std::lock_guard lock(tunnels().mu);
    opener = tunnels().opener;
  }
  if (opener) return opener(ctx, h);
  auto t = openDeviceTunnel(ctx, h);
  if (!t) return fail(std::move(t).error());
  return std::shared_ptr<DeviceTunnel>(std::move(*t));
}

}  // namespace

void closeTunnel(const std::shared_ptr<DeviceTunnel>& tunnel) {
  if (!tunnel) return;
  if (auto* p = dynamic_cast<PacketTunnel*>(tunnel.get()))
    (void)p->Close();
  else if (auto* c = dynamic_cast<ClosableTunnel*>(tunnel.get()))
    (void)c->Close();
}

std::shared_ptr<DeviceTunnel> tunnelCacheGet(const std::string& udid) {
  auto& c = tunnels();
  std::lock_guard lock(c.mu);
  if (!c.map) return nullptr;
  auto it = c.map->find(udid);
  return it == c.map->end() ? nullptr : it->second;
}

void tunnelCachePut(const std::string& udid, std::shared_ptr<DeviceTunnel> tunnel) {
  if (udid.empty() || !tunnel) return;
  std::shared_ptr<DeviceTunnel> replaced;
  {
    auto& c = tunnels();
    std::lock_guard lock(c.mu);
    if (!c.map) c.map.emplace();
    auto& slot = (*c.map)[udid];
    if (slot != tunnel) replaced = std::move(slot);
    slot = std::move(tunnel);
  }
  closeTunnel(replaced);
}

void tunnelCacheDrop(const std::string& udid) {
  if (udid.empty()) return;
  std::shared_ptr<DeviceTunnel> removed;
  {
    auto& c = tunnels();
    std::lock_guard lock(c.mu);
    if (!c.map) return;
    auto it = c.map->find(udid);
    if (it == c.map->end()) return;
    removed = std::move(it->second);
    c.map->erase(it);
  }
  closeTunnel(removed);
}

bool attachCachedTunnel(DeviceHandle* handle) {
  if (!handle) return false;
  if (handle->Tunnel) return true;
  auto t = tunnelCacheGet(handle->UDID);
  if (!t) return false;
  handle->Tunnel = std::move(t);
  return true;
}

void setTunnelOpener(TunnelOpener opener) {
  std::lock_guard lock(tunnels().mu);
  tunnels().opener = std::move(opener);
}

Status ensureDeviceTunnel(const Context& ctx, DeviceHandle* handle) {
  if (!handle) return fail("device tunnel: no device handle");
  if (attachCachedTunnel(handle)) return ok();
  Context ctx15 = ctx.withTimeout(std::chrono::seconds(15));
  auto t = openTunnel(ctx15, *handle);
  ctx15.cancel();
  if (!t) {
    log::warn("device tunnel: cannot open it", {{"udid", handle->UDID}, {"err", t.error()}});
    return fail(std::move(t).error());
  }
  log::info("device tunnel: opened", {{"udid", handle->UDID}});
  tunnelCachePut(handle->UDID, *t);
  handle->Tunnel = std::move(*t);
  return ok();
}

Context withDefaultTimeout(const Context& ctx) {
  if (ctx.deadline()) return ctx;
  return ctx.withTimeout(std::chrono::seconds(30));
}

Error tunnelOpenError(std::string_view label, const std::string& udid) {
  return Error("cannot open the " + std::string(label) + " service of device " + udid + ": no device tunnel");
}
Error tunnelReopenError(std::string_view label, const std::string& udid) {
  return Error("cannot open the " + std::string(label) + " service of device " + udid +
               ": the device tunnel could not be opened again");
}

Result<DevToolsOpened> connectDeveloperServices(const Context& ctx, DeviceHandle& handle) {
  Context c = withDefaultTimeout(ctx);
  ServiceOpener<dtx::DevToolsConnectionPtr> opener = [](const Context& x, const DeviceHandle& h) {
    return dtx::connectDevTools(x, h);
  };
  auto conn = openServiceWithTunnelRetry(c, handle, kDevToolsLabel, opener);
  if (c.deadline() != ctx.deadline()) c.cancel();
  if (!conn) return fail(std::move(conn).error());
  DevToolsOpened out;
  out.conn = std::move(*conn);
  auto* raw = out.conn.get();
  out.close = [raw] { (void)raw->Close(); };
  return out;
}

Result<SyslogOpened> connectSyslog(const Context& ctx, DeviceHandle& handle) {
  Context c = withDefaultTimeout(ctx);
  ServiceOpener<std::unique_ptr<SyslogRelayReader>> opener = [](const Context& x, const DeviceHandle& h) {
    return newSyslogRelayReader(x, h);
  };
  auto reader = openServiceWithTunnelRetry(c, handle, kSyslogLabel, opener);
  if (c.deadline() != ctx.deadline()) c.cancel();
  if (!reader) return fail(std::move(reader).error());
  return SyslogOpened{std::move(*reader), [] {}};
}

}  // namespace tovrax::workbench
