// The device end of service discovery: an HTTP/2 server just large enough to run the handshake
// over a stream and send the service directory.
#pragma once

#include <map>
#include <string>

#include "base/stream.h"
#include "device/xpc.h"

namespace tovrax::fakes {

// The directory answer a device sends: type, properties with the device id, and services.
xpc::Dict rsdAnswer(const std::string& deviceId, const std::map<std::string, xpc::Value>& services);
// A service entry whose port is given as text, as devices do.
xpc::Value rsdService(const std::string& port);

// Serves one handshake on `s` and returns when the answer has been written (the stream stays open).
Status serveRsdHandshake(Stream& s, const xpc::Dict& answer);

}  // namespace tovrax::fakes
