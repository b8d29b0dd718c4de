#include "workbench/device_service.h"

#include <map>
#include <mutex>
#include <thread>

#include "app/catalogue.h"
#include "app/entry.h"
#include "base/log.h"
#include "workbench/device_details.h"
#include "workbench/icon_cache.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {

namespace {

std::mutex gListenerMu;
bool gListenerRunning = false;

std::mutex gAttachedMu;
std::optional<std::map<uint64_t, std::string>> gAttached;

void emitToPage(std::string_view event, const Json& value) {
  if (auto* ctx = app::appContext()) ctx->emit(event, value);
}

// The answer to a fault caught in a details call: the page's general failure text, the fault in
// the raw error.
app::ResultEnvelope faultEnvelope(const std::string& what) {
  app::ResultEnvelope e;
  e.status = 1;
  e.data = app::Localize(errSelectionSuperseded.text);
  e.error = "device details failed: " + what;
  return e;
}

}  // namespace

bool deviceListenerStart() {
  std::lock_guard lock(gListenerMu);
  if (gListenerRunning) return false;
  gListenerRunning = true;
  return true;
}

void deviceListenerStop() {
  std::lock_guard lock(gListenerMu);
  gListenerRunning = false;
}

ListenerDeps defaultListenerDeps() {
  ListenerDeps d;
  d.newRegistry = [] { return newDeviceRegistry(); };
  d.subscribe = [](DeviceRegistry& reg) -> Result<EventSource> {
    auto sub = TRY(reg.manager().Subscribe(Context::background()));
    EventSource src;
    src.next = [sub]() -> std::optional<DeviceChangeEvent> {
      auto ev = sub->events().recv(Context::background());
      if (!ev) return std::nullopt;
      return std::move(*ev);
    };
    src.stop = [sub] { sub->Stop(); };
    return src;
  };
  d.stillListed = [](DeviceRegistry& reg, const std::string& udid, uint64_t id) {
    return deviceStillListed(&reg, Context::background(), udid, id);
  };
  d.emit = emitToPage;
  d.waitRetry = [] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return true;
  };
  return d;
}

void runDeviceListener(const ListenerDeps& deps) {
  auto reg = deps.newRegistry();
  if (!reg) {
    log::error("device listener: no device registry", {{"error", reg.error()}});
    deps.emit(kEventDeviceListenError, app::Localize(kListenRegistryFailId));
    return;
  }
  bool reported = false;
  for (;;) {
    auto src = deps.subscribe(*reg);
    if (!src) {
      if (!reported) {
        log::warn("device listener: cannot subscribe to device events", {{"error", src.error()}});
        deps.emit(kEventDeviceListenError, app::Localize(kListenSubscribeFailId));
        reported = true;
      }
      if (!deps.waitRetry()) return;
      continue;
    }
    while (auto ev = src->next()) {
      const DeviceHandle& h = ev->Device;
      bool detach = ev->Kind == DeviceEventKind::DeviceDetached;
      std::string type(detach ? kMessageDetached : kMessageAttached);
      if (!detach) {
        if (!h.UDID.empty() && h.DeviceID != 0) {
          std::lock_guard lock(gAttachedMu);
          if (!gAttached) gAttached.emplace();
          (*gAttached)[h.DeviceID] = h.UDID;
        }
      } else {
        std::string udid;
        {
          std::lock_guard lock(gAttachedMu);
          udid = h.UDID;
          if (gAttached) {
            auto it = gAttached->find(h.DeviceID);
            if (udid.empty() && it != gAttached->end()) udid = it->second;
            gAttached->erase(h.DeviceID);
          }
        }
        if (!udid.empty() && !deps.stillListed(*reg, udid, h.DeviceID)) {
          tunnelCacheDrop(udid);
          propertyCacheDrop(udid);
          clearSelectionIf(udid);
        }
      }
      DeviceEvent out;
      out.MessageType = type;
      out.DeviceID = h.DeviceID;
      out.Properties.ConnectionType = h.Properties.ConnectionType;
      out.Properties.DeviceID = h.DeviceID;
      out.Properties.SerialNumber = h.UDID;
      out.Properties.DeviceName = h.Properties.Name.empty() ? h.UDID : h.Properties.Name;
      out.Properties.DeviceVersion = h.Properties.ProductVersion;
      log::info("device listener: event", {{"messageType", type},
                                           {"deviceID", h.DeviceID},
                                           {"connectionType", h.Properties.ConnectionType},
                                           {"device", h.UDID}});
      deps.emit(kEventDeviceListen, json::encode(out));
    }
    src->stop();
    if (!deps.waitRetry()) return;
    reported = false;
  }
}

app::ResultEnvelope DeviceService::ListDevices() {
  auto reg = newDeviceRegistry();
  if (!reg) {
    log::error("device list: no device registry", {{"error", reg.error()}});
    return app::TranslateError(reg.error());
  }
  auto handles = reg->List(Context::background(), true, listLimits);
  if (!handles) {
    log::error("device list: cannot list the devices", {{"error", handles.error()}});
    return app::TranslateError(handles.error());
  }
  DeviceList list;
  for (const auto& h : *handles) {
    auto item = toDeviceListItem(h);
    if (item.Properties.DeviceName.empty()) continue;
    list.Devices.push_back(std::move(item));
  }
  Json data = json::encode(list);
  if (data["DeviceList"].is_null()) data["DeviceList"] = Json::array();
  return app::success(std::move(data));
}

app::ResultEnvelope DeviceService::SelectDeviceById(int64_t deviceID) {
  uint64_t generation = beginSelection();
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  CancelOnExit cancel{ctx};
  auto reg = newDeviceRegistry();
  if (!reg) return app::TranslateError(reg.error());
  auto h = reg->GetByID(ctx, static_cast<uint64_t>(deviceID));
  if (!h) {
    log::error("select device: not found", {{"error", h.error()}, {"deviceID", deviceID}});
    return app::TranslateError(h.error());
  }
  auto [item, stored] = commitSelection(*h, generation);
  if (!stored) {
    log::info("select device: a later selection won", {{"udid", h->UDID}});
    return app::TranslateError(Error(errSelectionSuperseded));
  }
  log::info("select device: selected " + h->UDID);
  refreshAppIcons(h->UDID);
  return app::success(json::encode(*item));
}

void DeviceService::StartDeviceListener() {
  if (!deviceListenerStart()) {
    log::info("device listener: already running");
    return;
  }
  struct Stop {
    ~Stop() { deviceListenerStop(); }
  } stop;
  runDeviceListener(defaultListenerDeps());
}

app::ResultEnvelope DeviceService::DeviceInfo() {
  try {
    return infoBody ? infoBody() : deviceInfo();
  } catch (const std::exception& e) {
    // A fault while gathering must still answer the page.
    log::error("device details: fault", {{"error", e.what()}});
    return faultEnvelope(e.what());
  } catch (...) {
    log::error("device details: fault", {{"error", "unknown exception"}});
    return faultEnvelope("unknown exception");
  }
}

app::ResultEnvelope DeviceService::DeviceInfoMore() {
  try {
    return infoMoreBody ? infoMoreBody() : deviceInfoMore();
  } catch (const std::exception& e) {
    log::error("device details (developer tools): fault", {{"error", e.what()}});
    return faultEnvelope(e.what());
  } catch (...) {
    log::error("device details (developer tools): fault", {{"error", "unknown exception"}});
    return faultEnvelope("unknown exception");
  }
}

}  // namespace tovrax::workbench
