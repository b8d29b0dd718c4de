#include "device/manager.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/spawn.h"
#include "device/lockdown_protocol.h"
#include "device/usbmux_protocol.h"

namespace tovrax {

Error serviceUnavailableError(std::string_view service) {
  std::string q = "\"";
  for (char c : service) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return Error(std::string(errServiceUnavailable.text) + ": " + q, errServiceUnavailable);
}

int DeviceProperties::MajorVersion() const {
  int v = 0;
  for (char c : ProductVersion) {
    if (c < '0' || c > '9') break;
    if (v > 100000) break;  // no real version gets here; stops overflow on junk
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<ServiceConnPtr> DeviceHandle::Dial(const Context& ctx, std::string_view service) const {
  if (!dial) return fail(errNoServiceDialer);
  return dial(ctx, *this, service, DialOptions{});
}

Result<ServiceConnPtr> DeviceHandle::DialDirect(const Context& ctx, std::string_view service) const {
  if (!dial) return fail(errNoServiceDialer);
  return dial(ctx, *this, service, DialOptions{.noTunnel = true});
}

std::optional<std::map<std::string, uint16_t>> DeviceHandle::ListServices() const {
  if (!Tunnel) return std::nullopt;
  return Tunnel->services();
}

// ---- subscription ----

struct DeviceSubscription::State {
  Context ctx;  // derived, cancellable
  std::unique_ptr<UsbmuxConn> conn;
  std::once_flag stopOnce;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Status outcome = ok();

  void stop() {
    std::call_once(stopOnce, [this] {
      ctx.cancel();
      if (conn) (void)conn->Close();
    });
  }
};

DeviceSubscription::~DeviceSubscription() {
  if (state_) state_->stop();
}

void DeviceSubscription::Stop() { state_->stop(); }

Status DeviceSubscription::Wait() {
  std::unique_lock l(state_->mu);
  state_->cv.wait(l, [&] { return state_->ended; });
  return state_->outcome;
}

Status DeviceSubscription::Err() const {
  std::lock_guard l(state_->mu);
  return state_->outcome;
}

// ---- manager ----

DeviceManager::DeviceManager(std::string address, std::shared_ptr<PairRecordStoreAPI> store)
    : address_(std::move(address)), store_(std::move(store)) {}

Result<std::unique_ptr<UsbmuxConn>> DeviceManager::dialManagerUsbmux() {
  auto s = DialUsbmux(address_);
  if (!s) return fail(wrap("connect to the USB multiplexer daemon", std::move(s).error()));
  return std::make_unique<UsbmuxConn>(std::move(*s));
}

namespace {
int connectionTypeRank(std::string_view t) {
  if (t == usbmux::kConnectionUSB) return 0;
  if (t == usbmux::kConnectionNetwork) return 2;
  return 1;
}
}  // namespace

DeviceHandle DeviceManager::makeHandle(const UsbmuxDeviceEntry& e, bool withType) {
  DeviceHandle h;
  h.UDID = e.Properties.SerialNumber;
  h.DeviceID = e.DeviceID;
  if (withType) h.Properties.ConnectionType = e.Properties.ConnectionType;
  h.dial = [this](const Context& ctx, const DeviceHandle& self, std::string_view service, const DialOptions& o) {
    return openServiceConn(ctx, self, service, o);
  };
  return h;
}

Result<std::vector<DeviceHandle>> DeviceManager::List() {
  auto conn = TRY(dialManagerUsbmux());
  auto entries = conn->ListDevices();
  (void)conn->Close();
  if (!entries) return fail(std::move(entries).error());
  std::vector<DeviceHandle> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(makeHandle(e, true));
  std::stable_sort(out.begin(), out.end(), [](const DeviceHandle& a, const DeviceHandle& b) {
    return connectionTypeRank(a.Properties.ConnectionType) < connectionTypeRank(b.Properties.ConnectionType);
  });
  return out;
}

Result<DeviceHandle> DeviceManager::GetWithConnection(const Context&, std::string_view udid,
                                                      std::string_view connectionType) {
  std::vector<DeviceHandle> all = TRY(List());
  std::vector<DeviceHandle> list;
  for (auto& h : all)
    if (connectionType.empty() || h.Properties.ConnectionType == connectionType) list.push_back(std::move(h));
  if (!udid.empty()) {
    const DeviceHandle* first = nullptr;
    for (const auto& h : list) {
      if (h.UDID != udid) continue;
      if (h.Properties.ConnectionType == usbmux::kConnectionUSB) return h;
      if (!first) first = &h;
    }
    if (first) return *first;
    return fail(errDeviceNotFound);
  }
  if (list.empty()) return fail(errDeviceNotFound);
  if (list.size() == 1) return list.front();
  const DeviceHandle* usb = nullptr;
  int usbCount = 0;
  for (const auto& h : list)
    if (h.Properties.ConnectionType == usbmux::kConnectionUSB) {
      usb = &h;
      ++usbCount;
    }
  if (usbCount == 1) return *usb;
  std::string text = std::to_string(list.size()) + " devices attached, choose one by UDID:";
  for (const auto& h : list)
    text += " " + h.UDID + " (" + (h.Properties.ConnectionType.empty() ? "?" : h.Properties.ConnectionType) + ")";
  return fail(text);
}

Result<std::shared_ptr<DeviceSubscription>> DeviceManager::Subscribe(const Context& ctx) {
  auto conn = TRY(dialManagerUsbmux());
  auto state = std::make_shared<DeviceSubscription::State>();
  state->ctx = ctx.withCancel();
  auto listening = conn->Listen(state->ctx);
  if (!listening) {
    state->ctx.cancel();
    (void)conn->Close();
    return fail(std::move(listening).error());
  }
  state->conn = std::move(conn);
  auto sub = std::shared_ptr<DeviceSubscription>(new DeviceSubscription());
  sub->state_ = state;
  sub->events_ = std::make_shared<Chan<DeviceChangeEvent>>(8);
  auto out = sub->events_;
  auto events = listening->events;
  auto errors = listening->errors;
  spawn("device-events", [this, state, out, events, errors] {
    Status outcome = ok();
    // The daemon's detach notice carries only the device number; the attach notices (sent for every
    // attached device when listening starts) tell which UDID it was.
    std::map<uint64_t, std::string> udids;
    for (;;) {
      auto ev = events->recv(state->ctx);
      if (!ev) {
        // The listener closes its error channel before the event channel: a failure is there by now.
        if (auto e = errors->tryRecv(); e && !state->ctx.done()) outcome = fail(wrap("device events", std::move(*e)));
        else if (!state->ctx.done() && !ev.error().is(errChanClosed)) outcome = fail(wrap("device events", std::move(ev).error()));
        break;
      }
      DeviceEventKind kind;
      if (ev->MessageType == usbmux::kAttached) kind = DeviceEventKind::DeviceAttached;
      else if (ev->MessageType == usbmux::kDetached) kind = DeviceEventKind::DeviceDetached;
      else continue;  // "Paired" and other notices are not attach events
      DeviceChangeEvent change{kind, makeHandle(*ev, false)};
      if (kind == DeviceEventKind::DeviceAttached && !change.Device.UDID.empty()) {
        udids[ev->DeviceID] = change.Device.UDID;
      } else if (kind == DeviceEventKind::DeviceDetached) {
        auto it = udids.find(ev->DeviceID);
        if (change.Device.UDID.empty() && it != udids.end()) change.Device.UDID = it->second;
        if (it != udids.end()) udids.erase(it);
      }
      if (!out->send(std::move(change), state->ctx)) break;
    }
    // A listener failure can also be the only thing left once events stopped.
    if (outcome && !state->ctx.done())
      if (auto e = errors->tryRecv()) outcome = fail(wrap("device events", std::move(*e)));
    {
      std::lock_guard l(state->mu);
      state->outcome = outcome;
      state->ended = true;
    }
    state->cv.notify_all();
    state->stop();
    out->close();
  });
  return sub;
}

Result<PairRecord> DeviceManager::loadPairRecord(const std::string& udid) {
  if (store_) {
    auto r = store_->Load(udid);
    if (r) return r;
    if (!r.error().is(errPairRecordNotFound)) return r;
  }
  auto conn = TRY(dialManagerUsbmux());
  auto bytes = conn->ReadPairRecord(udid);
  (void)conn->Close();
  if (!bytes) return fail(std::move(bytes).error());
  return parsePairRecord(udid, *bytes);
}

Status DeviceManager::DeletePairRecord(const std::string& udid) {
  if (udid.empty()) return fail("delete pair record: a UDID is required");
  std::optional<Error> storeErr;
  if (store_) {
    auto st = store_->Delete(udid);
    if (!st && !st.error().is(errPairRecordNotFound)) storeErr = std::move(st).error();
  }
  std::optional<Error> daemonErr;
  auto conn = dialManagerUsbmux();
  if (!conn) {
    daemonErr = std::move(conn).error();
  } else {
    auto st = (*conn)->DeletePairRecord(udid);
    (void)(*conn)->Close();
    if (!st) daemonErr = std::move(st).error();
  }
  if (storeErr) return fail(std::move(*storeErr));
  if (daemonErr) return fail(std::move(*daemonErr));
  return ok();
}

Result<LockdownClientPtr> DeviceManager::OpenLockdown(const Context&, const DeviceHandle& handle) {
  auto rec = loadPairRecord(handle.UDID);
  if (!rec) return fail(wrap("open lockdown: pair record for " + handle.UDID, std::move(rec).error()));
  auto conn = TRY(dialManagerUsbmux());
  auto client = connectLockdown(*conn, static_cast<uint32_t>(handle.DeviceID));
  if (!client) {
    (void)conn->Close();
    return fail(std::move(client).error());
  }
  // A failed session leaves the pair record alone: a TLS failure is no proof the record is stale.
  auto st = (*client)->StartSession(*rec);
  if (!st) {
    (void)(*client)->Close();
    return fail(std::move(st).error());
  }
  return client;
}

Result<StreamPtr> DeviceManager::OpenTCP(const Context& ctx, const DeviceHandle& handle, uint16_t port) {
  auto conn = TRY(dialManagerUsbmux());
  if (auto dl = ctx.deadline()) conn->SetDeadline(*dl);
  auto s = conn->ConnectDevice(static_cast<uint32_t>(handle.DeviceID), port);
  if (!s) {
    (void)conn->Close();
    return fail(wrap("connect to device port " + std::to_string(port), std::move(s).error()));
  }
  return s;
}

void DeviceManager::FillSerialNumber(const Context& ctx, DeviceHandle& handle) {
  auto client = OpenLockdown(ctx, handle);
  if (!client) {
    log::debug("serial number: cannot open lockdown", {{"udid", handle.UDID}, {"err", client.error()}});
    return;
  }
  std::string serial;
  auto st = (*client)->GetValue({}, lockdown::kValueSerialNumber, &serial);
  if (st) handle.Properties.SerialNumber = serial;
  else log::debug("serial number: cannot read it", {{"udid", handle.UDID}, {"err", st.error()}});
  (void)(*client)->Close();
}

Result<ServiceConnPtr> DeviceManager::openServiceConn(const Context& ctx, const DeviceHandle& h,
                                                      std::string_view service, const DialOptions& opts) {
  if (h.Tunnel && !opts.noTunnel) {
    auto c = h.Tunnel->dialService(ctx, service);
    if (c) return c;
    if (!c.error().is(errServiceUnavailable)) return fail(std::move(c).error());
  }
  std::optional<TimePoint> dl = ctx.deadline();
  auto rec = loadPairRecord(h.UDID);
  if (!rec) return fail(wrap("open service " + std::string(service) + ": pair record", std::move(rec).error()));

  auto conn = TRY(dialManagerUsbmux());
  if (dl) conn->SetDeadline(*dl);
  auto client = connectLockdown(*conn, static_cast<uint32_t>(h.DeviceID));
  if (!client) {
    (void)conn->Close();
    return fail(std::move(client).error());
  }
  LockdownClient& ld = **client;
  if (dl) (void)ld.SetDeadline(*dl);
  auto st = ld.StartSession(*rec);
  if (!st) {
    (void)ld.Close();
    return fail(wrap("open service " + std::string(service) + ": start session", std::move(st).error()));
  }
  auto started = ld.StartService(service);
  (void)ld.Close();
  if (!started) {
    const LockdownError* le = started.error().as<LockdownError>();
    if (le && le->text == lockdown::kErrInvalidService) return fail(serviceUnavailableError(service));
    return fail(std::move(started).error());
  }

  auto conn2 = TRY(dialManagerUsbmux());
  if (dl) conn2->SetDeadline(*dl);
  auto raw = conn2->ConnectDevice(static_cast<uint32_t>(h.DeviceID), started->Port);
  if (!raw) {
    (void)conn2->Close();
    return fail(wrap("open service " + std::string(service), std::move(raw).error()));
  }
  ServiceConnPtr sc = newDeviceConn(std::move(*raw));
  if (started->EnableServiceSSL) {
    auto cfg = pairingCertificate(*rec);
    if (!cfg) {
      (void)sc->close();
      return fail(std::move(cfg).error());
    }
    if (dl) (void)sc->RawConn().setDeadline(*dl);
    auto tls = sc->EnableTLS(*cfg);
    if (!tls) {
      (void)sc->close();
      return fail(std::move(tls).error());
    }
  }
  (void)sc->RawConn().setDeadline(noDeadline);
  return sc;
}

}  // namespace tovrax
