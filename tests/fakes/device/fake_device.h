// A simulated iOS device: lockdown on port 62078 (framed property lists: QueryType, GetValue,
// SetValue, StartSession with the TLS upgrade, StartService) and a registry of device services.
//
// SERVICE REGISTRY. A service is a name and a handler that receives the connected stream:
//
//   device->addService("com.apple.afc", [](StreamPtr s) { serveAfc(std::move(s)); });
//   device->addService("com.apple.mobile.diagnostics_relay", handler, {.tls = true});
//
// When a host asks lockdown to start a registered name, lockdown answers with a fresh port (and
// "EnableServiceSSL" as configured); the host's next connect through the simulated daemon to that
// port runs the handler on its own thread, over TLS with the device certificate when configured, or
// plain. Unknown names get the device's "InvalidService" error. The handler owns the stream and
// returns when its conversation is over; stopping the device closes streams still open, so a
// handler blocked in a read wakes with an error.
//
// The device's pair record (host side) comes from pairRecord(); the daemon or a pair-record folder
// hands it to the host.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/stream.h"
#include "device/pair_record.h"
#include "device/tls.h"
#include "fakes/device/pki.h"
#include "fakes/device/tracker.h"
#include "plist/value.h"

namespace tovrax::fakes {

struct FakeDeviceInfo {
  std::string udid = "00008030-001A2B3C4D5E6F70";
  std::string name = "Test iPhone";
  std::string productType = "iPhone14,2";
  std::string productVersion = "16.4.1";
  std::string buildVersion = "20E252";
  std::string serialNumber = "F2LTESTSERIAL";
  std::string connectionType = "USB";  // or "Network"
};

using ServiceHandler = std::function<void(StreamPtr)>;

// A service that sends back every byte it receives, until the host closes.
ServiceHandler echoService();

struct ServiceOptions {
  bool tls = false;  // "EnableServiceSSL": the handler's stream is TLS with the device certificate
};

class FakeDevice {
 public:
  explicit FakeDevice(FakeDeviceInfo info = {}, const DevicePki& pki = DevicePki::shared());
  ~FakeDevice();

  const FakeDeviceInfo& info() const { return info_; }
  const std::string& udid() const { return info_.udid; }
  // What a paired host holds for this device.
  PairRecord pairRecord() const;
  const DevicePki& pki() const { return pki_; }

  void addService(const std::string& name, ServiceHandler handler, ServiceOptions opts = {});

  // Lockdown values; an empty domain is the basic domain.
  void setValue(const std::string& domain, const std::string& key, plist::ValuePtr value);
  plist::ValuePtr value(const std::string& domain, const std::string& key) const;
  // Removes the domain's values whose key `drop` accepts (a device that does not know them).
  void eraseValues(const std::string& domain, const std::function<bool(const std::string& key)>& drop);

  // Lockdown behaviour.
  struct LockdownConfig {
    bool sessionTls = true;   // "EnableSessionSSL"
    int maxTlsVersion = 0;    // 0 = library maximum; kTls10 for an old device
    bool useOtherRoot = false;  // present a certificate from an unrelated root (bad pairing)
  };
  void setLockdownConfig(LockdownConfig c);
  // The next request with this word is answered with {"Error": errorWord} (one shot).
  void failNext(const std::string& requestWord, const std::string& errorWord);

  // Called by the daemon for a Connect: false when nothing listens on the port.
  bool accepts(uint16_t port) const;
  void connect(uint16_t port, StreamPtr stream);

  // Observations for tests.
  int sessionsStarted() const { return sessions_.load(); }
  int lastSessionTlsVersion() const { return lastTlsVersion_.load(); }

  // Closes every connection still served and joins their threads.
  void stop();

 private:
  struct Registered {
    ServiceHandler handler;
    ServiceOptions opts;
  };
  void serveLockdown(StreamPtr s);
  plist::ValuePtr handleLockdown(const plist::ValuePtr& req, bool& startTls, bool& session);
  Result<TlsConfig> serverTls(int maxVersion) const;

  FakeDeviceInfo info_;
  const DevicePki& pki_;
  mutable std::mutex mu_;
  mutable std::map<std::pair<bool, int>, TlsConfig> tlsCache_;  // server contexts by (other root, max version)
  std::map<std::string, Registered> services_;
  std::map<uint16_t, std::string> pendingPorts_;
  uint16_t nextPort_ = 49152;
  std::map<std::string, std::map<std::string, plist::ValuePtr>> values_;
  std::map<std::string, std::string> failNext_;
  LockdownConfig lockdown_;
  std::atomic<int> sessions_{0};
  std::atomic<int> lastTlsVersion_{0};
  ConnTracker tracker_;
};

}  // namespace tovrax::fakes
