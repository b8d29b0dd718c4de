/*
 * Tests whether something accepts connections at a Unix or TCP address by connecting and closing
 * at once, without sending data. probeSocket picks the transport from the form of the address, and
 * both transports share connectFd, which bounds the wait by making the connect non-blocking.
 * Helpers pass plain errno values upwards; the probes turn these into errors, with a timeout
 * marked as errTimeout.
 */
#include "platform/socket_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovrax::platform {

namespace {

// Waits for a non-blocking connect to finish; returns 0 or the errno.
int finishConnect(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = poll(&p, 1, int(timeout.count()));
  } while (n < 0 && errno == EINTR);
  // No event within the timeout; the probes recognise this code and report an i/o timeout.
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  // A socket also wakes poll when its connect has failed, so the outcome is read from SO_ERROR,
  // where 0 means connected.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int connectFd(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  // Without O_NONBLOCK, connect could block for as long as the system likes and ignore the
  // timeout.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return errno;
  return finishConnect(fd, timeout);
}

Status probeUnix(const std::string& path, std::chrono::milliseconds timeout) {
  std::string ctx = "dial unix " + path;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Keeps one byte for the terminating zero, which the zeroed struct supplies. With Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (path.size() >= sizeof sa.sun_path) return fail(wrap(ctx, sysError("connect", ENAMETOOLONG)));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(wrap(ctx, sysError("socket", errno)));
  int err = connectFd(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(sizeof sa), timeout);
  close(fd);
  if (err == ETIMEDOUT) return fail(Error(ctx + ": i/o timeout", errTimeout));
  if (err != 0) return fail(wrap(ctx, sysError("connect", err)));
  return ok();
}

Status probeTcp(const std::string& hostPort, std::chrono::milliseconds timeout) {
  std::string ctx = "dial tcp " + hostPort;
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080". The brackets are then stripped, as getaddrinfo expects "::1".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail(ctx + ": missing port in address");
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return fail(ctx + ": lookup " + host + ": " + gai_strerror(rc));
  int err = ECONNREFUSED;
  // Tries the addresses in turn until one connects. Each gets the full timeout, so two silent
  // addresses at 500 ms take about a second. If none connects, the error of the last one is
  // reported.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    err = connectFd(fd, a->ai_addr, a->ai_addrlen, timeout);
    close(fd);
    if (err == 0) break;
  }
  freeaddrinfo(res);
  if (err == ETIMEDOUT) return fail(Error(ctx + ": i/o timeout", errTimeout));
  if (err != 0) return fail(wrap(ctx, sysError("connect", err)));
  return ok();
}

}  // namespace

Status probeSocket(const std::string& address, std::chrono::milliseconds timeout) {
  if (address.rfind("unix://", 0) == 0) return probeUnix(address.substr(7), timeout);
  if (address.rfind("tcp://", 0) == 0) return probeTcp(address.substr(6), timeout);
  if (!address.empty() && address[0] == '/') return probeUnix(address, timeout);
  return probeTcp(address, timeout);
}

// A timeout isn't in this set, so a daemon that is slow to answer doesn't count as missing.
bool isDaemonMissingErrno(int code) {
  return code == ECONNREFUSED || code == ENOENT || code == ENOTSOCK || code == EACCES;
}

}  // namespace tovrax::platform
