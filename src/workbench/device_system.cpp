#include "workbench/device_system.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "app/entry.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "dtx/location.h"
#include "dtx/screenshot.h"
#include "plist/value.h"
#include "services/amfi.h"
#include "services/diagnostics.h"
#include "services/image_mounter_protocol.h"
#include "services/location_legacy.h"
#include "workbench/device_tools_protocol.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {
namespace fs = std::filesystem;
namespace dt = device_tools;

namespace {

constexpr auto kCallLimit = std::chrono::seconds(60);
constexpr int kMounterAttempts = 4;
constexpr auto kMounterPause = std::chrono::milliseconds(600);

app::ResultEnvelope logged(std::string_view what, const Error& e) {
  log::error(what, {{"error", e}});
  return app::TranslateError(e);
}

// The start every device call shares: a selection, a 60 s context and a fresh handle.
struct Call {
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  DeviceHandle handle;
};
Result<std::unique_ptr<Call>> beginCall() {
  TRY(requireSelectedDevice());
  auto c = std::make_unique<Call>();
  c->handle = TRY(currentDevice(c->ctx));
  return c;
}

std::optional<double> parseDecimal(std::string_view text) {
  auto v = parseReal(trimSpace(text));
  if (!v || std::isnan(*v) || std::isinf(*v)) return std::nullopt;
  return v;
}

template <class T>
Status dropValue(const Result<T>& r) {
  if (!r) return fail(r.error());
  return ok();
}

// The lockdown session of the handle's device through a fresh registry.
Result<LockdownClientPtr> openLockdown(const Context& ctx, const DeviceHandle& h) {
  auto reg = TRY(newDeviceRegistry());
  return reg.manager().OpenLockdown(ctx, h);
}

}  // namespace

Result<Coordinates> parseCoordinates(std::string_view latitude, std::string_view longitude) {
  auto lat = parseDecimal(latitude), lon = parseDecimal(longitude);
  if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180)
    return fail(Error(std::string(errLocationInvalid.text) + ": \"" + std::string(latitude) + "\", \"" +
                          std::string(longitude) + "\"",
                      errLocationInvalid));
  return Coordinates{*lat, *lon};
}

Result<int> semanticMajor(std::string_view version) {
  // Major, optional minor and patch (devices report "17.0" and "16.7.2"), optional pre-release and
  // build parts, as a lenient semantic-version reader takes them.
  static const std::regex re(R"(^v?(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*)){0,2}(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  std::string v(version);
  std::smatch m;
  if (!std::regex_match(v, m, re) || m[1].length() > 6)
    return fail(Error(std::string(errNotSemanticVersion.text) + ": \"" + v + "\"", errNotSemanticVersion));
  return std::stoi(m[1].str());
}

bool isVersion17OrLater(const DeviceHandle* handle) {
  if (!handle) return false;
  auto m = semanticMajor(handle->Properties.ProductVersion);
  return m && *m >= 17;
}

bool isRetryableMounterError(const Error& err) {
  std::string t = err.text();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view s : dt::kRetryableMounterTexts)
    if (t.find(s) != std::string::npos) return true;
  return false;
}

std::string screenshotFileName(const std::string& folder, std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::system_clock::to_time_t(when);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string name = std::string(stamp) + ".png";
  for (int n = 1;; ++n) {
    struct stat st {};
    if (::lstat((fs::path(folder) / name).c_str(), &st) != 0) return name;
    name = std::string(stamp) + "-" + std::to_string(n) + ".png";
  }
}

DeviceSystemService::DeviceSystemService() {
  emit = [](std::string_view event, const Json& value) {
    if (auto* c = app::appContext()) c->emit(event, value);
  };
  mounterSleep = [](const Context& ctx, Duration d) { return !ctx.waitFor(d); };
  geocoder = [] { return geocoderConfig(); };
  now = [] { return std::chrono::system_clock::now(); };
  // http to a loopback host never leaves the computer (a local mirror, the tests).
  imageStore.http.allowLoopbackHttp = true;
}

// ---- screenshots ----

app::ResultEnvelope DeviceSystemService::SaveScreenshot(int64_t count, int64_t delayMs) {
  std::unique_lock run(runMu_, std::try_to_lock);
  if (!run.owns_lock()) return app::TranslateError(Error(errScreenshotBusy));
  auto signal = std::make_shared<StopSignal>();
  {
    std::lock_guard l(flagMu_);
    stop_ = false;
    signal_ = signal;
  }
  struct Reset {
    DeviceSystemService* s;
    std::shared_ptr<StopSignal> mine;
    ~Reset() {
      std::lock_guard l(s->flagMu_);
      s->stop_ = false;
      if (s->signal_ == mine) s->signal_.reset();
    }
  } reset{this, signal};
  auto stopRequested = [&] {
    std::lock_guard l(flagMu_);
    return stop_;
  };

  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  auto h = currentDevice(Context::background());
  if (!h) return app::TranslateError(h.error());
  std::string udid = h->UDID;
  log::info("screenshots: series", {{"udid", udid}, {"count", count}, {"delayMs", delayMs}});
  auto dev = connectDeveloperServices(Context::background(), *h);
  if (!dev) return logged("screenshots: developer tools", dev.error());
  struct Close {
    Closer c;
    ~Close() { c(); }
  } closeDev{dev->close};
  auto shots = dtx::openScreenshotService(*dev->conn);
  if (!shots) return logged("screenshots: screenshot service", shots.error());
  auto folder = app::screenshotDirForDevice(udid);
  if (!folder) return app::TranslateError(folder.error());
  if (auto st = ensureDir(*folder, 0755); !st) return app::TranslateError(st.error());

  for (int64_t i = 0; i < count; ++i) {
    if (stopRequested()) break;
    if (i > 0) {
      std::unique_lock l(signal->mu);
      signal->cv.wait_for(l, std::chrono::milliseconds(std::max<int64_t>(delayMs, 0)), [&] { return signal->raised; });
    }
    auto sel = selectedDevice();
    if (stopRequested() || !sel || sel->UDID != udid) break;
    auto png = (*shots)->TakeScreenshot();
    if (!png) return logged("screenshots: capture failed", png.error());
    std::string name = screenshotFileName(*folder, now());
    std::string path = (fs::path(*folder) / name).string();
    // Written under a temporary name and renamed, so the page never shows half a picture.
    if (auto st = writeFileAtomic(path, ByteView(*png), 0644); !st) return logged("screenshots: write failed", st.error());
    emit(kEventScreenshot, Json{{"Name", name}, {"Path", path}, {"UDID", udid}});
  }
  return app::success();
}

app::ResultEnvelope DeviceSystemService::ScreenshotListenerClose() {
  std::shared_ptr<StopSignal> s;
  {
    std::lock_guard l(flagMu_);
    stop_ = true;
    s = std::move(signal_);
  }
  if (s) s->raise();
  return app::success();
}

void DeviceSystemService::SetScreenshotFlagClose(bool flag) {
  std::lock_guard l(flagMu_);
  stop_ = flag;
}

bool DeviceSystemService::GetScreenshotFlagClose() {
  std::lock_guard l(flagMu_);
  return stop_;
}

// ---- location ----

app::ResultEnvelope DeviceSystemService::startLocationSimulation(const Context& ctx, DeviceHandle& handle,
                                                                 const Coordinates& c) {
  auto major = semanticMajor(handle.Properties.ProductVersion);
  if (!major) return app::TranslateError(major.error());
  log::info("location: simulate", {{"udid", handle.UDID}, {"version", handle.Properties.ProductVersion}});
  if (*major >= 17) {
    auto dev = connectDeveloperServices(ctx, handle);
    if (!dev) return logged("location: developer tools", dev.error());
    auto sim = dtx::openLocationSimulation(*dev->conn);
    Status st = sim ? dropValue((*sim)->StartSimulateLocation(c.latitude, c.longitude)) : Status(std::unexpected(sim.error()));
    dev->close();
    if (!st) return logged("location: simulate failed", st.error());
    return app::success();
  }
  auto legacy = newLegacyLocationSimulator(ctx, handle);
  if (!legacy) return logged("location: legacy service", legacy.error());
  auto st = (*legacy)->Set(c.latitude, c.longitude);
  (void)(*legacy)->Close();
  if (!st) return logged("location: simulate failed", st.error());
  return app::success();
}

app::ResultEnvelope DeviceSystemService::SetLocation(std::string latitude, std::string longitude) {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto c = parseCoordinates(latitude, longitude);
  if (!c) return app::TranslateError(c.error());
  return startLocationSimulation((*call)->ctx, (*call)->handle, *c);
}

app::ResultEnvelope DeviceSystemService::Adddress2GPS(std::string address) {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto text = lookupAddressCoordinates(geocoder(), address);
  if (!text) return logged("location: address lookup failed", text.error());
  size_t comma = text->find(',');
  if (comma == std::string::npos) return app::TranslateError(Error(errGeocodeUnusable));
  std::string lng = text->substr(0, comma), rest = text->substr(comma + 1);
  std::string lat = rest.substr(0, rest.find(','));
  auto c = parseCoordinates(lat, lng);
  if (!c) return app::TranslateError(c.error());
  auto r = startLocationSimulation((*call)->ctx, (*call)->handle, *c);
  if (r.status != 0) return r;
  return app::success(*text);
}

app::ResultEnvelope DeviceSystemService::StopSimulation() {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto dev = connectDeveloperServices((*call)->ctx, (*call)->handle);
  if (!dev) return app::TranslateError(dev.error());
  auto sim = dtx::openLocationSimulation(*dev->conn);
  Status st = sim ? dropValue((*sim)->StopSimulateLocation()) : Status(std::unexpected(sim.error()));
  dev->close();
  if (!st) return logged("location: stop failed", st.error());
  return app::success();
}

// ---- image mounter and developer mode ----

Result<std::unique_ptr<ImageMounterClient>> DeviceSystemService::openImageMounter(const Context& ctx,
                                                                                  DeviceHandle& handle) {
  auto first = newImageMounterClient(ctx, handle);
  if (first || !isVersion17OrLater(&handle)) return first;
  auto tunnel = [&]() -> Status {
    if (auto st = ensureDeviceTunnel(ctx, &handle); !st) return fail(wrap("image mounter: open the device tunnel", st.error()));
    return ok();
  };
  TRY(tunnel());
  auto second = newImageMounterClient(ctx, handle);
  if (second) return second;
  log::warn("image mounter: cached tunnel failed", {{"udid", handle.UDID}, {"error", second.error()}});
  tunnelCacheDrop(handle.UDID);
  handle.Tunnel.reset();
  TRY(tunnel());
  return newImageMounterClient(ctx, handle);
}

Status DeviceSystemService::withImageMounter(const Context& ctx, const MounterOp& op) {
  Error last("image mounter: no attempt made");
  for (int n = 0; n < kMounterAttempts; ++n) {
    if (n > 0 && !mounterSleep(ctx, n * kMounterPause)) return ctx.err();
    auto attempt = [&]() -> Status {
      DeviceHandle h = TRY(currentDevice(ctx));
      auto client = TRY(mounterOpener ? mounterOpener(ctx, h) : openImageMounter(ctx, h));
      Status st = op(*client, h);
      (void)client->conn().close();
      return st;
    };
    Status st = attempt();
    if (st) return ok();
    if (!isRetryableMounterError(st.error())) return st;
    log::warn("image mounter: retrying", {{"attempt", n + 1}, {"error", st.error()}});
    last = st.error();
  }
  return fail(last);
}

app::ResultEnvelope DeviceSystemService::GetMountedImages() {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  log::info("image mounter: list mounted images");
  std::vector<Bytes> images;
  auto st = withImageMounter(ctx, [&](ImageMounterClient& c, const DeviceHandle& h) -> Status {
    auto kind = isVersion17OrLater(&h) ? std::string_view(image_mounter::kImageTypePersonalized) : std::string_view(image_mounter::kImageTypeDeveloper);
    images = TRY(c.ListImages(kind));
    return ok();
  });
  if (!st) return logged("image mounter: list failed", st.error());
  // Signatures go to the page as base64 texts, as byte strings travel in JSON.
  Json out = Json::array();
  for (const auto& sig : images) out.push_back(json::encode(sig));
  return app::success(std::move(out));
}

Result<uint64_t> DeviceSystemService::readChipId(const Context& ctx, const DeviceHandle& handle) {
  auto ld = openLockdown(ctx, handle);
  if (!ld) return uint64_t{0};
  uint64_t id = 0;
  auto st = (*ld)->GetValue("", dt::kChipIdKey, &id);
  (void)(*ld)->Close();
  return st ? id : 0;
}

app::ResultEnvelope DeviceSystemService::MountedImages() {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  std::string cache = app::developerImageDir();
  if (auto st = ensureDir(cache, 0755); !st) return app::TranslateError(st.error());
  auto h = currentDevice(ctx);
  if (!h) return app::TranslateError(h.error());
  auto major = semanticMajor(h->Properties.ProductVersion);
  if (!major) return app::TranslateError(major.error());
  log::info("image mounter: mount", {{"udid", h->UDID}, {"version", h->Properties.ProductVersion}});
  if (*major >= 17) {
    // Left by older releases; the bundle folder itself is kept for reuse.
    std::error_code ec;
    fs::remove_all(fs::path(cache) / "dd", ec);
    fs::remove(fs::path(cache) / "dd.zip", ec);
    // Read first: without the chip identifier there is nothing to personalize, and no reason to
    // fetch the bundle.
    uint64_t chip = readChipId(ctx, *h).value_or(0);
    if (chip == 0) return app::TranslateError(Error(errChipIdUnknown));
    auto bundle = ensurePersonalizedImageBundle(cache, imageStore);
    if (!bundle) return logged("image mounter: personalized bundle", bundle.error());
    if (auto st = withImageMounter(ctx, [](ImageMounterClient& c, const DeviceHandle&) { return c.UnmountDeveloperImage(); }); !st)
      log::warn("image mounter: unmount before mount failed", {{"error", st.error()}});
    auto st = withImageMounter(ctx, [&](ImageMounterClient& c, const DeviceHandle&) {
      return c.MountPersonalizedImage(*bundle, chip);
    });
    if (!st) {
      log::error("image mounter: personalized mount failed", {{"error", st.error()}});
      if (st.error().text().find(dt::kMountLockedMarker) != std::string::npos) {
        app::ResultEnvelope e;
        e.status = 1;
        e.data = app::Localize(dt::kMountLockedMessageId);
        e.error = e.data.get<std::string>();
        return e;
      }
      return app::TranslateError(st.error());
    }
    return app::success();
  }
  auto image = ensureDeveloperDiskImage(h->Properties.ProductVersion, cache, imageStore);
  if (!image) return logged("image mounter: developer image", image.error());
  if (auto st = withImageMounter(ctx, [](ImageMounterClient& c, const DeviceHandle&) { return c.UnmountDeveloperImage(); }); !st)
    log::warn("image mounter: unmount before mount failed", {{"error", st.error()}});
  auto st = withImageMounter(ctx, [&](ImageMounterClient& c, const DeviceHandle&) { return c.MountDeveloperImage(*image); });
  if (!st) return logged("image mounter: mount failed", st.error());
  return app::success();
}

app::ResultEnvelope DeviceSystemService::CheckDevMode() {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  log::info("developer mode: check");
  auto major = semanticMajor((*call)->handle.Properties.ProductVersion);
  if (!major) return app::TranslateError(major.error());
  if (*major < 16) return app::success();
  auto st = withImageMounter((*call)->ctx, [](ImageMounterClient& c, const DeviceHandle&) -> Status {
    bool on = TRY(c.IsDevModeEnabled());
    if (!on) return fail(std::string(dt::kDevModeOffText));
    return ok();
  });
  if (!st) {
    log::error("developer mode: check failed", {{"error", st.error()}});
    if (isPairingError(&st.error())) forgetDevicePairing((*call)->handle.UDID);
    return app::TranslateError(st.error());
  }
  return app::success();
}

app::ResultEnvelope DeviceSystemService::RevealDevMode() {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto major = semanticMajor((*call)->handle.Properties.ProductVersion);
  if (major && *major < 16) return app::success();
  log::info("developer mode: reveal");
  auto amfi = newAmfiClient((*call)->ctx, (*call)->handle);
  if (!amfi) return app::TranslateError(amfi.error());
  auto st = (*amfi)->RevealDevMode();
  (void)(*amfi)->Close();
  if (!st) return logged("developer mode: reveal failed", st.error());
  return app::success();
}

// ---- restart, Wi-Fi, name ----

app::ResultEnvelope DeviceSystemService::Reboot() {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto diag = newDiagnosticsRelayClient((*call)->ctx, (*call)->handle);
  if (!diag) return logged("restart: diagnostics relay", diag.error());
  auto st = (*diag)->diagnosticsRelayAction(dt::kRestartAction);
  (void)(*diag)->Close();
  if (!st) return logged("restart: refused", st.error());
  return app::success();
}

app::ResultEnvelope DeviceSystemService::WirelessSetting(bool enable) {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto ld = openLockdown((*call)->ctx, (*call)->handle);
  if (!ld) return app::TranslateError(ld.error());
  auto st = (*ld)->SetValue(dt::kWifiDomain, dt::kWifiKey, plist::Value::boolean(enable));
  (void)(*ld)->Close();
  if (!st) {
    log::error("wifi setting: set failed", {{"enable", enable}, {"error", st.error()}});
    return app::TranslateError(st.error());
  }
  return app::success();
}

app::ResultEnvelope DeviceSystemService::WirelessGetting() {
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto ld = openLockdown((*call)->ctx, (*call)->handle);
  if (!ld) return app::TranslateError(ld.error());
  bool on = false;
  auto st = (*ld)->GetValue(dt::kWifiDomain, dt::kWifiKey, &on);
  (void)(*ld)->Close();
  if (!st) {
    if (st.error().text().find(dt::kMissingValueMarker) != std::string::npos) return app::success(false);
    return logged("wifi setting: read failed", st.error());
  }
  return app::success(on);
}

app::ResultEnvelope DeviceSystemService::SetDeviceName(std::string name) {
  log::info("device name: set");
  auto call = beginCall();
  if (!call) return app::TranslateError(call.error());
  auto ld = openLockdown((*call)->ctx, (*call)->handle);
  if (!ld) return app::TranslateError(ld.error());
  auto st = (*ld)->SetValue("", dt::kDeviceNameKey, plist::Value::string(name));
  (void)(*ld)->Close();
  if (!st) return logged("device name: set failed", st.error());
  propertyCacheDrop((*call)->handle.UDID);
  return app::success();
}

}  // namespace tovrax::workbench
