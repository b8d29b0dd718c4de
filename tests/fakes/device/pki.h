// Test-time PKI for simulated pairings: a pairing root, a host certificate and a device certificate,
// both signed by the root, all as PEM texts. A real pairing produces the same shape, so the TLS upgrade
// of lockdown and of started services runs with real certificates in every test.
#pragma once

#include <string>

namespace tovrax::fakes {

struct DevicePki {
  std::string rootCert, rootKey;
  std::string hostCert, hostKey;
  std::string deviceCert, deviceKey;

  // A fresh, independent PKI (EC P-256 keys).
  static DevicePki generate();
  // One PKI per process, made on first use.
  static const DevicePki& shared();
  // A second, unrelated PKI (for "device signed by another root" cases), made on first use.
  static const DevicePki& other();
};

// A certificate authority and one TLS server certificate it signed for 127.0.0.1 and localhost.
struct ServerPki {
  std::string caCert;
  std::string serverCert, serverKey;
  static ServerPki generate();
};

}  // namespace tovrax::fakes
