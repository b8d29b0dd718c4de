// Client of the host's USB multiplexer daemon: device list, pair records kept by the daemon,
// attach/detach events, and turning a daemon socket into a pipe to a device TCP port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/value.h"

namespace tovrax {

inline const Sentinel errPairRecordDataEmpty{"usbmux: the daemon sent no pair record data"};

struct UsbmuxDialAttempt {
  std::string address;
  Error error;
};

// Payload of the error returned when no daemon address answered.
struct UsbmuxError {
  std::vector<UsbmuxDialAttempt> attempts;
  // "usbmux: cannot reach the USB multiplexer daemon (unix:///var/run/usbmuxd)"
  std::string Error() const;
  // "unix:///var/run/usbmuxd: dial unix /var/run/usbmuxd: connect: no such file or directory; ..."
  std::string Detail() const;
};

struct UsbmuxDeviceProperties {
  int64_t ConnectionSpeed = 0;
  std::string ConnectionType;
  uint64_t DeviceID = 0;
  int64_t LocationID = 0;
  int64_t ProductID = 0;
  std::string SerialNumber;
};

struct UsbmuxDeviceEntry {
  uint64_t DeviceID = 0;
  std::string MessageType;
  UsbmuxDeviceProperties Properties;
};
// Events have the same shape as list entries.
using UsbmuxEvent = UsbmuxDeviceEntry;

struct UsbmuxPacket {
  uint32_t length = 0, version = 0, type = 0, tag = 0;
  Bytes payload;
};

// Reads a device entry or event from its property-list form (missing keys stay zero/empty).
UsbmuxDeviceEntry usbmuxEntryFromPlist(const plist::ValuePtr& v);
plist::ValuePtr usbmuxPropertiesToPlist(const UsbmuxDeviceProperties& p);

// Candidate daemon addresses: the environment override when set, else the built-in default.
std::vector<std::string> usbmuxSocketAddress();
// "host:port" -> "tcp://host:port"; "/path" -> "unix:///path"; anything with "://" unchanged.
std::string parseSocketAddress(std::string_view text);
// Dials "tcp://host:port" or "unix:///path" with a 1.5 s connect time-out.
Result<StreamPtr> dialSocketAddress(const std::string& address);
// A non-empty address is dialled as given; an empty one tries the candidates and fails with a
// UsbmuxError payload listing every attempt.
Result<StreamPtr> DialUsbmux(const std::string& address);

Status writeUsbmuxPacket(Stream& w, uint32_t tag, const plist::ValuePtr& message);
// Lengths below the header size or payloads above the cap are refused before allocation.
Result<UsbmuxPacket> readUsbmuxPacket(Stream& r);

class UsbmuxConn {
 public:
  explicit UsbmuxConn(StreamPtr conn);
  ~UsbmuxConn();
  UsbmuxConn(const UsbmuxConn&) = delete;
  UsbmuxConn& operator=(const UsbmuxConn&) = delete;

  // Deadline for later exchanges; noDeadline restores the default of 10 s per exchange.
  void SetDeadline(TimePoint t) { deadline_ = t; }
  Status Close();

  Result<std::vector<UsbmuxDeviceEntry>> ListDevices();
  Result<Bytes> ReadPairRecord(const std::string& udid);
  // Fails when the daemon answers with a non-zero result.
  Status DeletePairRecord(const std::string& udid);
  // On success the socket is a byte pipe to the device port and belongs to the caller.
  Result<StreamPtr> ConnectDevice(uint32_t deviceId, uint16_t port);

  struct Listening {
    std::shared_ptr<Chan<UsbmuxEvent>> events;  // room for 8
    std::shared_ptr<Chan<Error>> errors;        // at most one error, then closed (before events)
  };
  // Subscribes to events. Cancelling ctx ends the listener within one failed read; the socket itself
  // is closed by Close().
  Result<Listening> Listen(const Context& ctx);

  // One request and its reply; the reply must carry the request's tag.
  Result<plist::ValuePtr> usbmuxExchange(const plist::ValuePtr& request);

  // The last tag used.
  uint32_t lastTag() const { return tag_.load(); }

 private:
  Stream* stream() const;
  StreamPtr conn_;
  std::shared_ptr<Stream> shared_;  // the socket once a listener shares it
  std::atomic<uint32_t> tag_{0};
  TimePoint deadline_ = noDeadline;
};

}  // namespace tovrax
