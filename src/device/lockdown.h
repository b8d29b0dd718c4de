// Client of lockdown, the device's gatekeeper on port 62078: device values, sessions authenticated
// with the pair record (switching to TLS when the device asks), and starting named services.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "device/device_conn.h"
#include "device/pair_record.h"
#include "device/usbmux.h"
#include "plist/convert.h"
#include "plist/value.h"

namespace tovrax {

// Payload of an error the device reported in a reply ("Error"); the text is "lockdown: <word>".
struct LockdownError {
  std::string text;  // the device's word, e.g. "InvalidService"
  std::string Error() const { return "lockdown: " + text; }
};
inline Error lockdownError(std::string deviceText) {
  LockdownError le{std::move(deviceText)};
  return Error::withPayload(le.Error(), le);
}

inline const Sentinel errLockdownClosed{"lockdown: the device closed the connection"};
// The head of a lockdown request that got no answer in time. The stream under it is the daemon's
// socket, whose path the cause names: the head says that the device's lockdown service, not the
// daemon, did not answer (the translator's key). The error keeps errTimeout.
inline constexpr std::string_view kLockdownTimeoutText = "lockdown_timeout: the device did not answer the lockdown request";

struct StartServiceReply {
  std::string Service;
  uint16_t Port = 0;
  bool EnableServiceSSL = false;
};

class LockdownClient {
 public:
  explicit LockdownClient(ServiceConnPtr conn) : conn_(std::move(conn)) {}
  Status Close() { return conn_->close(); }
  // Bounds later traffic (plain or TLS) through the plain socket underneath; noDeadline clears.
  Status SetDeadline(TimePoint t) { return conn_->RawConn().setDeadline(t); }

  Status StartSession(const PairRecord& record);
  // An empty domain or key is left out of the request. Without a target the value is discarded.
  Result<plist::ValuePtr> GetValueTree(std::string_view domain, std::string_view key);
  template <class T>
  Status GetValue(std::string_view domain, std::string_view key, T* target) {
    plist::ValuePtr v = TRY(GetValueTree(domain, key));
    if (!target) return ok();
    if (!v) return fail("lockdown: reply carries no value");
    auto st = plist::fromPlist(v, *target);
    if (!st) return fail(wrap("lockdown: decode value", std::move(st).error()));
    return ok();
  }
  Status SetValue(std::string_view domain, std::string_view key, const plist::ValuePtr& value);
  Result<StartServiceReply> StartService(std::string_view name);
  Result<plist::ValuePtr> GetAllValues();

  // One exchange: a LockdownError payload when the reply carries "Error".
  Result<plist::ValuePtr> lockdownRequest(const plist::ValuePtr& request);

  const std::string& SessionID() const { return sessionId_; }
  ServiceConn& Conn() { return *conn_; }

 private:
  ServiceConnPtr conn_;
  std::string sessionId_;
  PairRecord record_;
};
using LockdownClientPtr = std::unique_ptr<LockdownClient>;

// Connects the daemon socket through to lockdown; the UsbmuxConn must not be used afterwards.
Result<LockdownClientPtr> connectLockdown(UsbmuxConn& conn, uint32_t deviceId);

}  // namespace tovrax
