#include "workbench/registry.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "device/lockdown_protocol.h"
#include "device/pair_record.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {

namespace {

struct Selection {
  std::shared_mutex mu;
  std::optional<DeviceHandle> handle;
  std::optional<DeviceListItem> item;
  uint64_t generation = 0;
};
Selection& selection() {
  static Selection s;
  return s;
}

struct PropertyCache {
  std::mutex mu;
  std::optional<std::map<std::string, DeviceProperties>> map;  // made on the first store
};
PropertyCache& propertyCache() {
  static PropertyCache c;
  return c;
}

// The values the list reads from lockdown without a session.
struct BasicValues {
  std::string DeviceName, ProductType, ProductVersion, BuildVersion;
  static constexpr auto fields() {
    return std::tuple{rec::field("DeviceName", &BasicValues::DeviceName),
                      rec::field("ProductType", &BasicValues::ProductType),
                      rec::field("ProductVersion", &BasicValues::ProductVersion),
                      rec::field("BuildVersion", &BasicValues::BuildVersion)};
  }
};

bool isUsb(const DeviceHandle& h) { return h.Properties.ConnectionType == "USB"; }

std::string sortKey(const DeviceHandle& h) {
  return lowerUnicode(h.Properties.Name.empty() ? h.UDID : h.Properties.Name);
}

// Decodes one UTF-8 sequence at s[i]; -1 for an invalid one (one byte consumed).
int32_t decodeUtf8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  int32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t cp = decodeUtf8(s, i);
    if (cp < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    if (cp < 0x80) {
      out += char(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    uint32_t lower = loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : uint32_t(cp);
    appendUtf8(out, lower);
  }
  return out;
}

bool deviceListLess(const DeviceHandle& a, const DeviceHandle& b) {
  bool ua = isUsb(a), ub = isUsb(b);
  if (ua != ub) return ua;
  std::string ka = sortKey(a), kb = sortKey(b);
  if (ka != kb) return ka < kb;
  return a.UDID < b.UDID;
}

void sortDeviceHandles(std::vector<DeviceHandle>& handles) {
  std::stable_sort(handles.begin(), handles.end(), deviceListLess);
}

Result<DeviceRegistry> newDeviceRegistry() {
  // Handles keep a pointer to the manager that made them (their dial function), and callers keep
  // handles past the registry: one manager serves the whole process.
  static std::mutex mu;
  static std::shared_ptr<DeviceManager> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto store = openPairRecordStore("");
    if (!store) return fail(std::move(store).error());
    shared = std::make_shared<DeviceManager>("", *store);
  }
  return DeviceRegistry(shared);
}

Status DeviceRegistry::readFromLockdown(const Context& ctx, DeviceHandle& handle) {
  auto stream = TRY(manager_->OpenTCP(ctx, handle, kLockdownPort));
  // A device that accepts but never answers must not hold the caller past its deadline.
  if (auto dl = ctx.deadline()) (void)stream->setDeadline(*dl);
  LockdownClient client(newDeviceConn(std::move(stream)));
  BasicValues v;
  auto st = client.GetValue({}, {}, &v);
  (void)client.Close();
  if (!st) return st;
  handle.Properties.Name = v.DeviceName;
  handle.Properties.ProductType = v.ProductType;
  handle.Properties.ProductVersion = v.ProductVersion;
  handle.Properties.BuildVersion = v.BuildVersion;
  return ok();
}

void DeviceRegistry::readDeviceProperties(const Context& ctx, DeviceHandle& handle) {
  Status st = reader_ ? reader_(ctx, *this, handle) : readFromLockdown(ctx, handle);
  if (!st) {
    log::debug("device list: cannot read the device's values", {{"udid", handle.UDID}, {"error", st.error()}});
    return;
  }
  propertyCachePut(handle.UDID, handle.Properties);
}

void DeviceRegistry::fillProperties(const Context& ctx, DeviceHandle& handle) {
  if (auto cached = propertyCacheGet(handle.UDID)) {
    std::string live = handle.Properties.ConnectionType;
    handle.Properties = *cached;
    if (!live.empty()) handle.Properties.ConnectionType = live;
    return;
  }
  readDeviceProperties(ctx, handle);
}

Result<std::vector<DeviceHandle>> DeviceRegistry::List(const Context& ctx, bool refresh, const ListLimits& limits) {
  auto handles = manager_->List();
  if (!handles) return fail(std::move(handles).error());
  Context overall = ctx.withTimeout(limits.overall);
  for (auto& h : *handles) {
    if (overall.done()) {
      // Out of time: the rest keep what the cache knows (or their UDID as the name).
      if (auto cached = propertyCacheGet(h.UDID); cached && !refresh) fillProperties(overall, h);
      continue;
    }
    Context one = overall.withTimeout(limits.perDevice);
    if (refresh)
      readDeviceProperties(one, h);
    else
      fillProperties(one, h);
    one.cancel();
  }
  overall.cancel();
  sortDeviceHandles(*handles);
  return std::move(*handles);
}

Result<DeviceHandle> DeviceRegistry::Get(const Context& ctx, const std::string& udid, uint64_t deviceID) {
  if (!udid.empty()) {
    if (auto handles = manager_->List()) {
      std::optional<DeviceHandle> pick;
      for (auto& h : *handles) {
        if (h.UDID != udid) continue;
        if (deviceID != 0 && h.DeviceID == deviceID) {
          pick = h;
          break;
        }
        if (!pick || (!isUsb(*pick) && isUsb(h))) pick = h;
      }
      if (pick) {
        fillProperties(ctx, *pick);
        return std::move(*pick);
      }
    }
  }
  auto h = manager_->GetWithConnection(ctx, udid, "");
  if (!h) return fail(std::move(h).error());
  fillProperties(ctx, *h);
  return std::move(*h);
}

Result<DeviceHandle> DeviceRegistry::GetByID(const Context& ctx, uint64_t deviceID) {
  auto handles = TRY(List(ctx, false));
  for (auto& h : handles)
    if (h.DeviceID == deviceID) return std::move(h);
  return fail(Error(std::string(errDeviceNotListed.text) + ": device id " + std::to_string(deviceID),
                    errDeviceNotListed));
}

// ---- selection ----

std::optional<DeviceHandle> selectedDevice() {
  auto& s = selection();
  std::shared_lock lock(s.mu);
  return s.handle;
}

std::optional<DeviceListItem> selectedItem() {
  auto& s = selection();
  std::shared_lock lock(s.mu);
  return s.item;
}

Status requireSelectedDevice() {
  auto& s = selection();
  std::shared_lock lock(s.mu);
  if (s.handle) return ok();
  return fail(errNoDeviceSelected);
}

Result<DeviceHandle> currentDevice(const Context& ctx) {
  std::string udid;
  uint64_t id = 0;
  {
    auto& s = selection();
    std::shared_lock lock(s.mu);
    if (s.handle && !s.handle->UDID.empty()) {
      udid = s.handle->UDID;
      id = s.handle->DeviceID;
    } else if (s.item) {
      udid = s.item->Properties.SerialNumber;
      id = s.item->DeviceID;
    }
  }
  if (udid.empty()) return fail(errNoDeviceSelected);
  auto reg = TRY(newDeviceRegistry());
  return reg.Get(ctx, udid, id);
}

uint64_t beginSelection() {
  auto& s = selection();
  std::unique_lock lock(s.mu);
  return ++s.generation;
}

std::pair<std::optional<DeviceListItem>, bool> commitSelection(const DeviceHandle& handle, uint64_t generation) {
  DeviceListItem item = toDeviceListItem(handle);
  auto& s = selection();
  std::unique_lock lock(s.mu);
  if (s.generation != generation) return {std::nullopt, false};
  s.handle = handle;
  s.item = item;
  return {item, true};
}

void clearSelectionIf(const std::string& udid) {
  if (udid.empty()) return;
  auto& s = selection();
  std::unique_lock lock(s.mu);
  if (!s.item) return;
  std::string selected =
      s.handle && !s.handle->UDID.empty() ? s.handle->UDID : s.item->Properties.SerialNumber;
  if (selected == udid) {
    s.handle.reset();
    s.item.reset();
  }
}

void resetSelectionForTest() {
  auto& s = selection();
  std::unique_lock lock(s.mu);
  s.handle.reset();
  s.item.reset();
}

bool deviceStillListed(const DeviceRegistry* registry, const Context& ctx, const std::string& udid, uint64_t deviceID) {
  if (!registry || udid.empty()) return false;
  auto handles = registry->manager().List();
  if (!handles) return false;
  for (const auto& h : *handles)
    if (h.UDID == udid && h.DeviceID != deviceID) return true;
  return false;
}

DeviceListItem toDeviceListItem(const DeviceHandle& h) {
  DeviceListItem item;
  item.DeviceID = h.DeviceID;
  item.MessageType = std::string(kDeviceListMessageType);
  item.Properties.ConnectionType = h.Properties.ConnectionType;
  item.Properties.DeviceID = h.DeviceID;
  item.Properties.SerialNumber = h.UDID;
  item.Properties.DeviceName = h.Properties.Name.empty() ? h.UDID : h.Properties.Name;
  item.Properties.DeviceVersion = h.Properties.ProductVersion;
  return item;
}

// ---- property cache ----

std::optional<DeviceProperties> propertyCacheGet(const std::string& udid) {
  auto& c = propertyCache();
  std::lock_guard lock(c.mu);
  if (!c.map) return std::nullopt;
  auto it = c.map->find(udid);
  if (it == c.map->end()) return std::nullopt;
  return it->second;
}

void propertyCachePut(const std::string& udid, const DeviceProperties& props) {
  if (udid.empty()) return;
  auto& c = propertyCache();
  std::lock_guard lock(c.mu);
  if (!c.map) c.map.emplace();
  (*c.map)[udid] = props;
}

void propertyCacheDrop(const std::string& udid) {
  if (udid.empty()) return;
  auto& c = propertyCache();
  std::lock_guard lock(c.mu);
  if (c.map) c.map->erase(udid);
}

void fillDeviceSerialNumber(const Context& ctx, DeviceHandle* handle) {
  if (!handle || !handle->Properties.SerialNumber.empty()) return;
  auto reg = newDeviceRegistry();
  if (!reg) return;
  reg->manager().FillSerialNumber(ctx, *handle);
}

bool isPairingError(const Error* err) {
  if (!err) return false;
  return err->text().find(kStalePairingMarker) != std::string::npos;
}

void forgetDevicePairing(const std::string& udid) {
  if (udid.empty()) return;
  auto reg = newDeviceRegistry();
  if (!reg) {
    log::warn("forget pairing: no device registry", {{"udid", udid}, {"error", reg.error()}});
    return;
  }
  if (auto st = reg->manager().DeletePairRecord(udid); !st) {
    log::warn("forget pairing: cannot delete the pair record", {{"udid", udid}, {"error", st.error()}});
    return;
  }
  tunnelCacheDrop(udid);
  propertyCacheDrop(udid);
  log::info("forget pairing: pair record deleted", {{"udid", udid}});
}

}  // namespace tovrax::workbench
