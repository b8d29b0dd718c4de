// Device service streams: plain at first, switched to TLS in place once when lockdown asks for it.
#pragma once

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/stream.h"
#include "device/pair_record.h"
#include "device/tls.h"

namespace tovrax {

class ServiceConn : public Stream {
 public:
  // Runs the TLS handshake over the plain stream; a second call fails and leaves the stream as is.
  virtual Status EnableTLS(const TlsConfig& cfg) = 0;
  // The plain socket underneath, also after TLS was enabled (for deadlines).
  virtual Stream& RawConn() = 0;
  virtual bool TLSEnabled() const = 0;
};
using ServiceConnPtr = std::unique_ptr<ServiceConn>;

ServiceConnPtr newDeviceConn(StreamPtr raw);

// The TLS client configuration for a device: the pair record's host certificate and key, TLS 1.0 at
// the lowest, no host-name check, and the device's chain verified against the record's root only.
Result<TlsConfig> pairingCertificate(const PairRecord& record);

}  // namespace tovrax
