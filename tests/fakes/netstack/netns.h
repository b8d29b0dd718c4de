// Real kernel peers for the tunnel's TCP: a network namespace of our own with a TUN device inside,
// whose other end is a Stream in this process, and sockets created inside that namespace. Needs
// root (CAP_NET_ADMIN), /dev/net/tun and iproute2's `ip`; available() says why not otherwise.
// Namespaces are named "tvx<pid>-<n>" and removed by the destructor; ones left by a crashed run are
// swept when the next run starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace tovrax::fakes {

// Empty when kernel peers can be made here, else the reason.
std::string netnsUnavailable();

// Runs a program with an argument vector (no shell); fails with its exit status and output.
Status runCommand(const std::vector<std::string>& argv);

class NetNs {
 public:
  static Result<std::unique_ptr<NetNs>> create();
  ~NetNs();
  const std::string& name() const { return name_; }
  // `ip -n <ns> args...`
  Status ip(const std::vector<std::string>& args);
  // A socket that lives in the namespace (made by a thread that entered it for the call).
  Result<int> socket(int domain, int type);

 private:
  explicit NetNs(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

// A TUN device: reads give one IPv6 packet each, writes take whole packets (several back to back
// are split by their payload length), so the tunnel's link endpoint can run on it.
class TunStream : public Stream {
 public:
  // Creates the device (IFF_TUN, no packet information) in the caller's namespace.
  static Result<std::unique_ptr<TunStream>> open(const std::string& ifname);
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<std::optional<size_t>> readNoWait(std::span<uint8_t> buf) override;
  Status write(ByteView data) override;
  Status close() override { return fd_->close(); }
  Status setReadDeadline(TimePoint t) override { return fd_->setReadDeadline(t); }
  Status setWriteDeadline(TimePoint t) override { return fd_->setWriteDeadline(t); }
  const std::string& ifname() const { return name_; }
  // The largest packet the device gives (its MTU): reads with at least this much room bypass the
  // packet buffer.
  void setMaxPacket(size_t n) { maxPacket_ = n; }

 private:
  TunStream(std::unique_ptr<FdStream> fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  std::unique_ptr<FdStream> fd_;
  std::string name_;
  Bytes pkt_ = Bytes(65536 + 40);
  size_t off_ = 0, len_ = 0;
  size_t maxPacket_ = 65536 + 40;
};

// A namespace whose TUN device carries `kernelAddr`/64 (the kernel's end); our end of the device
// is `tun`, for a stack at `ourAddr`.
struct KernelLink {
  std::unique_ptr<NetNs> ns;
  std::shared_ptr<TunStream> tun;
  std::string kernelAddr = "fd00::1";
  std::string ourAddr = "fd00::2";
  static Result<KernelLink> create(uint32_t mtu);
  // A TCP socket in the namespace listening on [kernelAddr]:port.
  Result<int> listen(uint16_t port);
  // A TCP socket in the namespace connected to [ourAddr]:port (blocking until connected).
  Result<int> connectTo(uint16_t port);
};

// A veth pair between two fresh namespaces, fd01::1 in the first and fd01::2 in the second, for
// measuring the kernel's own TCP on a namespace link.
struct VethLink {
  std::unique_ptr<NetNs> a, b;
  static Result<VethLink> create(uint32_t mtu);
};

// Accepts one connection on a listening socket, waiting up to `timeout`.
Result<int> acceptWithin(int listenFd, std::chrono::milliseconds timeout);

}  // namespace tovrax::fakes
