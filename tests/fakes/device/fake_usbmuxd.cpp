/*
 * Plays the daemon side of the usbmux protocol: one accept thread gives each connection its own
 * worker, which answers requests in serve() until the client leaves or the socket changes role.
 * Listen turns a connection into an event channel fed by broadcast(), and Connect gives it away to
 * a FakeDevice. Device entries, pair records, faults, the request log and the listener list are
 * shared between callers and workers under mu_, while each listener's writeMu keeps its event
 * packets whole and in order.
 */
#include "fakes/device/fake_usbmuxd.h"

#include <chrono>

#include "device/framing.h"
#include "device/usbmux.h"
#include "device/usbmux_protocol.h"

namespace tovrax::fakes {

using plist::Value;
using plist::ValuePtr;

namespace {

ValuePtr result(uint32_t n) {
  return Value::dict({{usbmux::kKeyMessageType, usbmux::kResult}, {usbmux::kKeyNumber, n}});
}

}  // namespace

Result<std::unique_ptr<FakeUsbmuxd>> FakeUsbmuxd::start(const std::string& socketPath) {
  std::unique_ptr<FakeUsbmuxd> d(new FakeUsbmuxd());
  d->path_ = socketPath;
  d->listener_ = TRY(listenUnix(socketPath));
  // The object lives on the heap, so this pointer stays valid for the accept thread after the
  // unique_ptr moves to the caller.
  FakeUsbmuxd* self = d.get();
  d->tracker_.run("fake-usbmuxd-accept", [self] { self->acceptLoop(); });
  return d;
}

// tracker_ is declared before mu_ and the containers, so its own destructor would join the workers
// only after those members were gone. stop() has to join them here first.
FakeUsbmuxd::~FakeUsbmuxd() { stop(); }

void FakeUsbmuxd::stop() {
  // listener_ is null when listenUnix failed in start(). Otherwise it closes first, because
  // closeAll() joins the accept thread, which leaves its loop only when accept() fails.
  if (listener_) (void)listener_->close();
  tracker_.closeAll();
}

void FakeUsbmuxd::acceptLoop() {
  for (;;) {
    auto s = listener_->accept();
    if (!s) return;
    // std::function needs a copyable callable and StreamPtr can only be moved, so the stream
    // travels in a shared_ptr and is moved out by the worker.
    auto held = std::make_shared<StreamPtr>(tracker_.track(std::move(*s)));
    tracker_.run("fake-usbmuxd-conn", [this, held] { serve(std::move(*held)); });
  }
}

uint64_t FakeUsbmuxd::addDevice(std::shared_ptr<FakeDevice> device, bool attached, bool withPairRecord) {
  uint64_t id;
  {
    std::lock_guard l(mu_);
    id = nextId_++;
    // Entered as detached even when `attached` is set, so that setAttached() below sees a change
    // and announces it.
    devices_.push_back(Entry{id, device, false});
    if (withPairRecord) {
      auto bytes = marshalPlistTree(device->pairRecord().toPlist(), PlistBodyXML);
      if (bytes) pairRecords_[device->udid()] = std::move(*bytes);
    }
  }
  if (attached) setAttached(device->udid(), id, true);
  return id;
}

std::shared_ptr<FakeDevice> FakeUsbmuxd::device(const std::string& udid) const {
  std::lock_guard l(mu_);
  for (const auto& e : devices_)
    if (e.device->udid() == udid) return e.device;
  return nullptr;
}

std::vector<std::string> FakeUsbmuxd::udids() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& e : devices_) out.push_back(e.device->udid());
  return out;
}

ValuePtr FakeUsbmuxd::entryPlist(const Entry& e, bool withProperties) const {
  if (!withProperties)
    return Value::dict({{usbmux::kKeyMessageType, usbmux::kDetached}, {usbmux::kKeyDeviceID, e.id}});
  UsbmuxDeviceProperties p;
  p.ConnectionSpeed = e.device->info().connectionType == usbmux::kConnectionUSB ? 480000000 : 0;
  p.ConnectionType = e.device->info().connectionType;
  p.DeviceID = e.id;
  p.LocationID = static_cast<int64_t>(e.id) << 16;
  p.ProductID = 0x12a8;
  p.SerialNumber = e.device->udid();
  return Value::dict({{usbmux::kKeyMessageType, usbmux::kAttached},
                      {usbmux::kKeyDeviceID, e.id},
                      {usbmux::kKeyProperties, usbmuxPropertiesToPlist(p)}});
}

// With an id only that entry changes; without one, all entries with the UDID do. If ids 1 and 2
// share a UDID, detach() sends two events, while adding id 2 announces only id 2. An entry already
// in the wanted state sends nothing but still counts as found.
bool FakeUsbmuxd::setAttached(const std::string& udid, std::optional<uint64_t> id, bool attached) {
  std::vector<ValuePtr> events;
  bool found = false;
  {
    std::lock_guard l(mu_);
    for (auto& e : devices_) {
      if (id ? e.id != *id : e.device->udid() != udid) continue;
      found = true;
      if (e.attached == attached) continue;
      e.attached = attached;
      events.push_back(entryPlist(e, attached));
    }
  }
  for (const auto& ev : events) broadcast(ev);
  return found;
}

bool FakeUsbmuxd::attach(const std::string& udid) { return setAttached(udid, std::nullopt, true); }
bool FakeUsbmuxd::detach(const std::string& udid) { return setAttached(udid, std::nullopt, false); }

void FakeUsbmuxd::sendEvent(const ValuePtr& event) { broadcast(event); }

void FakeUsbmuxd::broadcast(const ValuePtr& event) {
  std::vector<std::shared_ptr<ListenerConn>> targets;
  {
    std::lock_guard l(mu_);
    // Works on a copy so that mu_ is free during the socket writes; a listener slow to read would
    // otherwise stall every request and accessor that needs mu_.
    targets = listeners_;
  }
  for (auto& lc : targets) {
    std::lock_guard w(lc->writeMu);
    // The stream is null once serve() has finished with this listener, which can happen after the
    // copy above was taken.
    if (lc->stream) (void)writeUsbmuxPacket(*lc->stream, 0, event);
  }
}

void FakeUsbmuxd::setPairRecord(const std::string& udid, std::optional<Bytes> record) {
  std::lock_guard l(mu_);
  if (record) pairRecords_[udid] = std::move(*record);
  else pairRecords_.erase(udid);
}

bool FakeUsbmuxd::hasPairRecord(const std::string& udid) const {
  std::lock_guard l(mu_);
  return pairRecords_.count(udid) > 0;
}

void FakeUsbmuxd::setFaults(Faults f) {
  std::lock_guard l(mu_);
  faults_ = f;
}

std::vector<FakeUsbmuxd::Request> FakeUsbmuxd::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

size_t FakeUsbmuxd::listenerCount() const {
  std::lock_guard l(mu_);
  return listeners_.size();
}

bool FakeUsbmuxd::waitForListeners(size_t n) const {
  std::unique_lock l(mu_);
  // Gives up after ten seconds and returns false. The wait releases mu_, so Listen requests can
  // register meanwhile.
  return cv_.wait_for(l, std::chrono::seconds(10), [&] { return listeners_.size() >= n; });
}

void FakeUsbmuxd::serve(StreamPtr s) {
  for (;;) {
    auto p = readUsbmuxPacket(*s);
    if (!p) return;
    ValuePtr req;
    // A payload that is not a property list dictionary ends the connection without a reply and is
    // not logged in requests_.
    if (!unmarshalPlist(p->payload, req) || !req || !req->isDict()) return;
    Faults faults;
    {
      std::lock_guard l(mu_);
      requests_.push_back(Request{p->tag, req});
      // The copy fixes the faults for this whole request; a later setFaults() applies from the
      // next request read.
      faults = faults_;
    }
    // Unsigned arithmetic wraps, so a negative offset works too: tag 5 with offset -1 is answered
    // with tag 4.
    uint32_t tag = p->tag + static_cast<uint32_t>(faults.replyTagOffset);
    auto reply = [&](const ValuePtr& msg) { return static_cast<bool>(writeUsbmuxPacket(*s, tag, msg)); };
    std::string type = req->getString(usbmux::kKeyMessageType);

    if (type == usbmux::kListDevices) {
      std::vector<ValuePtr> list;
      {
        std::lock_guard l(mu_);
        for (const auto& e : devices_)
          if (e.attached) list.push_back(entryPlist(e, true));
      }
      if (!reply(Value::dict({{usbmux::kKeyDeviceList, Value::array(std::move(list))}}))) return;
    } else if (type == usbmux::kReadPairRecord) {
      std::optional<Bytes> rec;
      {
        std::lock_guard l(mu_);
        auto it = pairRecords_.find(req->getString(usbmux::kKeyPairRecordID));
        if (it != pairRecords_.end()) rec = it->second;
      }
      if (!reply(rec ? Value::dict({{usbmux::kKeyPairRecordData, *rec}}) : result(usbmux::kResultBadDevice))) return;
    } else if (type == usbmux::kDeletePairRecord) {
      {
        std::lock_guard l(mu_);
        // A non-zero deleteResult keeps the record, so hasPairRecord() agrees with the refusal.
        // Deleting an unknown record still answers 0.
        if (faults.deleteResult == 0) pairRecords_.erase(req->getString(usbmux::kKeyPairRecordID));
      }
      if (!reply(result(faults.deleteResult))) return;
    } else if (type == usbmux::kListen) {
      if (faults.listenResult != 0) {
        if (!reply(result(faults.listenResult))) return;
        continue;
      }
      // The answer goes out before the connection is registered, so no event can precede it.
      if (!reply(result(usbmux::kResultOK))) return;
      auto lc = std::make_shared<ListenerConn>();
      lc->stream = s.get();
      std::vector<ValuePtr> initial;
      // Held from before registration until the initial events are written. A broadcast that
      // already sees this listener waits here, so a detach cannot overtake the attach event it
      // refers to.
      std::unique_lock w(lc->writeMu);
      {
        std::lock_guard l(mu_);
        for (const auto& e : devices_)
          if (e.attached) initial.push_back(entryPlist(e, true));
        // Registered under the same lock as the snapshot: a device attached later finds this
        // listener in the list, so its event is not lost.
        listeners_.push_back(lc);
      }
      cv_.notify_all();
      for (const auto& ev : initial) (void)writeUsbmuxPacket(*s, 0, ev);
      w.unlock();
      // The socket now carries only events; wait for the client to go away.
      uint8_t buf[256];
      for (;;) {
        auto n = s->read(buf);
        if (!n || *n == 0) break;
      }
      {
        std::lock_guard l(mu_);
        std::erase(listeners_, lc);
      }
      // Waits for a broadcast that is still writing, then clears the pointer, because the stream
      // is destroyed when this function returns while a broadcast may still hold lc.
      std::lock_guard w2(lc->writeMu);
      lc->stream = nullptr;
      return;
    } else if (type == usbmux::kConnect) {
      uint64_t id = req->getUint(usbmux::kKeyDeviceID);
      uint16_t wire = static_cast<uint16_t>(req->getUint(usbmux::kKeyPortNumber));
      // The port arrives with its two bytes swapped. Lockdown's 62078 (0xF27E) is received as
      // 32498 (0x7EF2), and the swap restores it; the cast drops the bits shifted above 16.
      uint16_t port = static_cast<uint16_t>((wire << 8) | (wire >> 8));
      std::shared_ptr<FakeDevice> dev;
      {
        std::lock_guard l(mu_);
        for (const auto& e : devices_)
          if (e.id == id && e.attached) dev = e.device;
      }
      if (!dev) {
        if (!reply(result(usbmux::kResultBadDevice))) return;
        continue;
      }
      if (!dev->accepts(port)) {
        if (!reply(result(usbmux::kResultConnectionRefused))) return;
        continue;
      }
      // The reply must be written before the handover, since afterwards the device's service owns
      // the stream and its bytes would mix with the reply. The stream remains tracked here, so
      // stop() still closes it.
      if (!reply(result(usbmux::kResultOK))) return;
      dev->connect(port, std::move(s));
      return;
    } else {
      if (!reply(result(usbmux::kResultBadCommand))) return;
    }
  }
}

}  // namespace tovrax::fakes
