// Service discovery on newer devices: the handshake over a RemoteXPC connection and the map from
// service name to TCP port that it yields.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream.h"
#include "device/http2.h"
#include "device/xpc.h"

namespace tovrax::rsd {

inline const Sentinel errNoAnswerBody{"service discovery: answer has no body"};
inline const Sentinel errNoDeviceId{"service discovery: answer names no device"};
inline const Sentinel errNoServices{"service discovery: answer lists no services"};

class RsdServices {
 public:
  virtual ~RsdServices() = default;
  // The exact name first, then the name with the shim suffix.
  virtual std::pair<int, bool> GetPort(const std::string& name) const = 0;
  virtual std::pair<std::string, bool> GetServiceName(int port) const = 0;
  // A copy the caller may change.
  virtual std::map<std::string, int> Services() const = 0;
};

class RsdServiceMap : public RsdServices {
 public:
  explicit RsdServiceMap(std::map<std::string, int> m) : m_(std::move(m)) {}
  std::pair<int, bool> GetPort(const std::string& name) const override;
  std::pair<std::string, bool> GetServiceName(int port) const override;
  std::map<std::string, int> Services() const override { return m_; }

 private:
  std::map<std::string, int> m_;
};

struct Discovery {
  std::string deviceId;
  std::shared_ptr<const RsdServices> services;
};

Result<Discovery> parseRsdServiceMap(const std::optional<xpc::Dict>& body);
Result<Discovery> readRsdReply(Stream& s);
// Runs the handshake on a fresh connection; the connection stays open either way.
Result<Discovery> rsdHandshake(http2::RemoteXpcConnection& conn);

}  // namespace tovrax::rsd
