// A simulated USB multiplexer daemon on a Unix socket: ListDevices, Listen with attach and detach
// events, ReadPairRecord, DeletePairRecord, and Connect, which hands the socket to a simulated
// device's port (lockdown or a started service).
//
//   auto daemon = FakeUsbmuxd::start(dir + "/usbmuxd").value();
//   auto dev = std::make_shared<FakeDevice>(FakeDeviceInfo{.udid = "abc"});
//   daemon->addDevice(dev);               // attached, with its pair record held by the daemon
//   DeviceManager mgr(daemon->address());
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/stream.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/tracker.h"
#include "plist/value.h"

namespace tovrax::fakes {

class FakeUsbmuxd {
 public:
  static Result<std::unique_ptr<FakeUsbmuxd>> start(const std::string& socketPath);
  ~FakeUsbmuxd();
  // Stops listening, closes every connection (listeners see the end of the stream) and joins.
  void stop();

  const std::string& path() const { return path_; }
  std::string address() const { return "unix://" + path_; }

  // Adds a device and returns its daemon number. With attached, it is listed and announced to
  // listeners at once; withPairRecord makes the daemon hold the device's pair record.
  uint64_t addDevice(std::shared_ptr<FakeDevice> device, bool attached = true, bool withPairRecord = true);
  // Announces attach/detach (of every entry with this UDID) to every listener and updates the list;
  // false for an unknown UDID.
  bool attach(const std::string& udid);
  bool detach(const std::string& udid);
  std::shared_ptr<FakeDevice> device(const std::string& udid) const;
  std::vector<std::string> udids() const;
  // Sends any event dictionary to every listener (for notices such as "Paired").
  void sendEvent(const plist::ValuePtr& event);

  void setPairRecord(const std::string& udid, std::optional<Bytes> record);
  bool hasPairRecord(const std::string& udid) const;

  // Fault injection.
  struct Faults {
    uint32_t deleteResult = 0;  // "Number" answered to DeletePairRecord
    uint32_t listenResult = 0;  // "Number" answered to Listen
    int replyTagOffset = 0;     // added to every reply's tag
  };
  void setFaults(Faults f);

  // Observations: every request as received, with its tag.
  struct Request {
    uint32_t tag;
    plist::ValuePtr message;
  };
  std::vector<Request> requests() const;
  size_t listenerCount() const;
  // Waits (real time, bounded) until n listeners are subscribed.
  bool waitForListeners(size_t n) const;

 private:
  FakeUsbmuxd() = default;
  struct Entry {
    uint64_t id;
    std::shared_ptr<FakeDevice> device;
    bool attached;
  };
  struct ListenerConn {
    Stream* stream;
    std::mutex writeMu;
  };
  void acceptLoop();
  void serve(StreamPtr s);
  plist::ValuePtr entryPlist(const Entry& e, bool withProperties) const;
  void broadcast(const plist::ValuePtr& event);
  bool setAttached(const std::string& udid, std::optional<uint64_t> id, bool attached);

  std::string path_;
  ListenerPtr listener_;
  ConnTracker tracker_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> devices_;  // in the order they were added
  uint64_t nextId_ = 1;
  std::map<std::string, Bytes> pairRecords_;
  std::vector<std::shared_ptr<ListenerConn>> listeners_;
  std::vector<Request> requests_;
  Faults faults_;
};

}  // namespace tovrax::fakes
