#include "workbench/device_details.h"

#include <re2/re2.h>

#include <cstdio>

#include "base/log.h"
#include "dtx/devtools.h"
#include "plist/archive.h"
#include "services/afc.h"
#include "dtx/device_info.h"
#include "workbench/device_info_protocol.h"
#include "workbench/device_models.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {

namespace {

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

plist::ValuePtr registryProps(const plist::ValuePtr& answer) {
  if (!answer) return nullptr;
  auto p = answer->get(devinfo::kIORegistry);
  return p && p->isDict() ? p : nullptr;
}

void fillMissingLockdownValue(LockdownClient& lockdown, Json& values) {
  std::string key(devinfo::kRefetchLockdownKey);
  if (auto it = values.find(key); it != values.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return;
  auto v = lockdown.GetValueTree({}, key);
  if (!v || !*v) return;
  if ((*v)->isString() && trimmed((*v)->str()).empty()) return;
  values[key] = plistToJson(*v);
}

Json archiveToJson(const plist::ArchiveValue& v) {
  if (auto* s = v.asString()) return *s;
  if (auto* d = v.asDict()) {
    Json o = Json::object();
    for (const auto& [k, x] : *d) o[k] = archiveToJson(x);
    return o;
  }
  if (auto* l = v.asList()) {
    Json a = Json::array();
    for (const auto& x : *l) a.push_back(archiveToJson(x));
    return a;
  }
  if (auto* b = v.get<bool>()) return *b;
  if (auto* d = v.get<double>()) return *d;
  if (auto i = v.asInt()) return *i;
  if (auto u = v.asUint()) return *u;
  if (auto* b = v.asBytes()) return base64Encode(*b);
  return nullptr;
}

void readDiskUsage(Json& result, const DeviceHandle& handle) {
  auto afc = newAfcClient(Context::background(), handle);
  if (!afc) {
    log::warn("device details: no file service", {{"error", afc.error()}});
    return;
  }
  auto info = (*afc)->DeviceInfo();
  (void)(*afc)->Close();
  if (!info) {
    log::warn("device details: no file-system information", {{"error", info.error()}});
    return;
  }
  uint64_t total = info->TotalBytes, free = info->FreeBytes;
  result["TotalBytes"] = total;
  result["FreeSpace"] = formatByteSize(free);
  result["UsedSpace"] = formatByteSize(total >= free ? total - free : 0);
  result["TotalSpace"] = formatByteSize(total);
}

}  // namespace

std::vector<std::string> mobileGestaltKeys() {
  std::vector<std::string> keys;
  for (const auto& q : devinfo::kGestaltQuestions) keys.emplace_back(q.question);
  return keys;
}

std::string formatByteSize(uint64_t n) {
  char buf[64];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
    return buf;
  }
  uint64_t div = 1000;
  int exp = 0;
  for (uint64_t q = n / 1000; q >= 1000; q /= 1000) {
    div *= 1000;
    ++exp;
  }
  std::snprintf(buf, sizeof buf, "%.1f%cB", double(n) / double(div), "kMGTPE"[exp]);
  return buf;
}

std::string cleanIORegText(std::string_view text) {
  // NUL padding, quotes and angle brackets the registry keeps around its texts.
  RE2 pattern(R"re([\x00"<>]+)re");
  std::string s(text);
  RE2::GlobalReplace(&s, pattern, "");
  return s;
}

std::string plistText(const plist::ValuePtr& v) {
  if (!v) return "";
  if (v->isData()) {
    std::string s(v->bytes().begin(), v->bytes().end());
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
  }
  if (v->isString()) return v->str();
  Json j = plistToJson(v);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

Json readCameraInfo(DiagnosticsRelayClient& diag) {
  Json camera = Json::object();
  for (int n = devinfo::kCameraFirst; n <= devinfo::kCameraLast; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, devinfo::kCameraEntryFormat, n);
    auto answer = diag.IORegEntryQueryName(name);
    if (!answer) continue;
    auto props = registryProps(*answer);
    if (!props) continue;
    for (auto key : {devinfo::kBackCameraSerial, devinfo::kFrontCameraSerial})
      if (auto v = props->get(key)) camera[std::string(key)] = v->isData() ? Json(plistText(v)) : plistToJson(v);
    break;
  }
  return camera;
}

std::string readIoRegText(DiagnosticsRelayClient& diag) {
  for (auto entry : devinfo::kPanelEntries) {
    auto answer = diag.IORegEntryQueryName(entry);
    if (!answer) continue;
    auto props = registryProps(*answer);
    if (!props) continue;
    std::string text = trimmed(plistText(props->get(devinfo::kPanelProperty)));
    if (!text.empty()) return text;
  }
  return "";
}

Json readStorageChipInfo(DiagnosticsRelayClient& diag) {
  for (auto entry : devinfo::kStorageEntries) {
    auto answer = diag.IORegEntryQueryName(entry);
    if (!answer) continue;
    auto props = registryProps(*answer);
    if (!props) continue;
    auto sub = props->get(devinfo::kStorageSub);
    Json map = Json::object();
    auto put = [&](const char* key, const plist::ValuePtr& v) {
      std::string t = trimmed(plistText(v));
      if (!v || t.empty() || t == "<nil>") return;
      map[key] = t;
    };
    if (sub && sub->isDict()) {
      put("vendor", sub->get(devinfo::kStorageVendor));
      put(devinfo::kNandMarketingKey.data(), sub->get(devinfo::kStorageMarketing));
    }
    put("model", props->get(devinfo::kStorageModel));
    if (!map.empty()) return map;
  }
  return nullptr;
}

Result<Json> readIoRegistryRootInfo(DiagnosticsRelayClient& diag) {
  auto answer = TRY(diag.IORegEntryQueryName(diagnostics::kEntryNameAll));
  auto props = registryProps(answer);
  Json map = Json::object();
  if (!props) return map;
  for (auto key : {devinfo::kRootRegulatory, devinfo::kRootModel, devinfo::kRootSerial})
    map[std::string(key)] = cleanIORegText(plistText(props->get(key)));
  std::string region = cleanIORegText(plistText(props->get(devinfo::kRootRegion)));
  if (!region.empty() && region != "<nil>") map[std::string(devinfo::kRootRegion)] = region;
  return map;
}

Json buildDeviceInfoResult(const Json& values, const Json& gestalt, const Json& battery, const Json& camera,
                           const Json& services) {
  Json result = Json::object();
  // The page reads numbers as doubles, which keep integers exactly only up to 2^53: a lockdown
  // integer beyond that (a die id) is also sent as its decimal digits.
  constexpr uint64_t kExactInDouble = uint64_t{1} << 53;
  Json exact = Json::object();
  if (values.is_object())
    for (auto it = values.begin(); it != values.end(); ++it) {
      result[it.key()] = it.value();
      const Json& v = it.value();
      bool beyond = v.is_number_unsigned() ? v.get<uint64_t>() > kExactInDouble
                    : v.is_number_integer() && v.get<int64_t>() < -int64_t(kExactInDouble);
      if (beyond) exact[it.key()] = v.dump();
    }
  if (!exact.empty()) result[std::string(devinfo::kExactIntegersKey)] = std::move(exact);
  for (const auto& q : devinfo::kGestaltQuestions) {
    auto it = gestalt.is_object() ? gestalt.find(std::string(q.question)) : gestalt.end();
    result[std::string(q.resultKey)] = gestalt.is_object() && it != gestalt.end() ? *it : Json(nullptr);
  }
  result["Battery"] = battery;
  result["camera"] = camera;
  result[std::string(devinfo::kServicesKey)] = services;
  applyModelSpec(result);
  return result;
}

app::ResultEnvelope deviceInfo() {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  CancelOnExit cancel{ctx};
  auto handle = currentDevice(ctx);
  if (!handle) return app::TranslateError(handle.error());
  auto reg = newDeviceRegistry();
  if (!reg) return app::TranslateError(reg.error());

  auto lockdown = reg->manager().OpenLockdown(ctx, *handle);
  if (!lockdown) {
    log::error("device details: no lockdown session", {{"error", lockdown.error()}});
    return app::TranslateError(lockdown.error());
  }
  struct CloseLockdown {
    LockdownClient& l;
    ~CloseLockdown() { (void)l.Close(); }
  } closeLockdown{**lockdown};
  if (auto dl = ctx.deadline()) (void)(*lockdown)->SetDeadline(*dl);
  auto all = (*lockdown)->GetAllValues();
  if (!all) {
    log::error("device details: cannot read the lockdown values", {{"error", all.error()}});
    return app::TranslateError(all.error());
  }
  Json values = plistToJson(*all);
  if (!values.is_object()) values = Json::object();
  fillMissingLockdownValue(**lockdown, values);

  auto diag = newDiagnosticsRelayClient(ctx, *handle);
  if (!diag) {
    log::error("device details: no diagnostics relay", {{"error", diag.error()}});
    return app::TranslateError(diag.error());
  }
  struct CloseDiag {
    DiagnosticsRelayClient& d;
    ~CloseDiag() { (void)d.Close(); }
  } closeDiag{**diag};

  Json gestalt = Json::object();
  if (auto g = (*diag)->MobileGestalt(mobileGestaltKeys()); g) {
    gestalt = plistToJson(*g);
  } else if (!g.error().is(errGestaltUnavailable)) {
    log::warn("device details: MobileGestalt failed", {{"error", g.error()}});
  }

  Json battery = nullptr;
  if (auto q = (*diag)->IORegEntryQuery(devinfo::kBatteryClass); !q) {
    log::error("device details: no battery entry", {{"error", q.error()}});
  } else if (auto b = batteryFromRegistry(plistToJson(*q)); b) {
    battery = json::encode(*b);
  } else {
    log::warn("device details: battery entry unreadable", {{"error", b.error()}});
  }

  Json camera = readCameraInfo(**diag);
  Json services = nullptr;
  if (auto s = handle->ListServices()) services = json::encode(*s);
  Json result = buildDeviceInfoResult(values, gestalt, battery, camera, services);

  if (std::string panel = readIoRegText(**diag); !panel.empty()) result[std::string(devinfo::kPanelResultKey)] = panel;
  if (Json nand = readStorageChipInfo(**diag); nand.is_object() && !nand.empty()) result["NANDInfo"] = nand;
  checkComponents(result);
  readDiskUsage(result, *handle);

  Json root = nullptr;
  if (auto r = readIoRegistryRootInfo(**diag); r) {
    root = *r;
  } else {
    log::warn("device details: no registry root", {{"error", r.error()}});
  }
  result["rsegisterInfo"] = root;
  std::string regionKey(devinfo::kKeyRegionInfo);
  auto region = result.find(regionKey);
  bool hasRegion = region != result.end() && region->is_string() && !region->get_ref<const std::string&>().empty();
  if (!hasRegion && root.is_object())
    if (auto r = root.find(std::string(devinfo::kRootRegion)); r != root.end() && r->is_string() && !r->get<std::string>().empty())
      result[regionKey] = *r;
  return app::success(std::move(result));
}

app::ResultEnvelope deviceInfoMore() {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  CancelOnExit cancel{ctx};
  auto handle = currentDevice(ctx);
  if (!handle) return app::TranslateError(handle.error());
  auto dev = connectDeveloperServices(ctx, *handle);
  if (!dev) {
    log::error("device details: no developer tools", {{"error", dev.error()}});
    return app::TranslateError(dev.error());
  }
  struct Close {
    Closer& c;
    ~Close() {
      if (c) c();
    }
  } close{dev->close};
  Json out = Json::object();
  // A refused channel or a failed query only leaves its dictionary out.
  if (auto info = dtx::openDeviceInfoService(*dev->conn)) {
    if (auto net = (*info)->NetworkInformation()) out[std::string(devinfo::kNetworkKey)] = archiveToJson(plist::ArchiveValue(*net));
    else log::warn("device details: no network information", {{"error", net.error()}});
    if (auto hw = (*info)->HardwareInformation()) out["HardwareInformation"] = archiveToJson(plist::ArchiveValue(*hw));
    else log::warn("device details: no hardware information", {{"error", hw.error()}});
  } else {
    log::warn("device details: no device-information channel", {{"error", info.error()}});
  }
  return app::success(std::move(out));
}

}  // namespace tovrax::workbench
