// A quick "does anything answer here" check of a local daemon's socket: connect, then close.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tovrax::platform {

// Connects to `address` and closes the connection at once. The address is a socket path,
// "unix://PATH", "tcp://HOST:PORT" or "HOST:PORT". Errors read like
// "dial unix /var/run/usbmuxd: connect: no such file or directory" and carry the errno.
Status probeSocket(const std::string& address, std::chrono::milliseconds timeout);

// True for the connect failures that mean no daemon listens at a local socket: refused, no such
// file, not a socket, access denied.
bool isDaemonMissingErrno(int code);

}  // namespace tovrax::platform
