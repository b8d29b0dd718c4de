/*
 * Builds small kernel networks for tests by running iproute2's ip and opening sockets and TUN
 * devices directly. A link starts with a fresh namespace, gets its interface, and is given an MTU
 * and an address there; sockets are then made inside by a thread that enters the namespace. Names
 * join the process ID or a prefix with one shared counter, which keeps them apart and lets a later
 * run find leftovers. Errors travel back as results, and a namespace already made is deleted when
 * its owner goes away.
 */
#include "fakes/netstack/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tovrax::fakes {

namespace {
// Shared by the namespace, TUN and veth names, so no number is handed out twice in a process.
std::atomic<int> counter{0};

bool haveIp() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return true;
  return false;
}

// Removes namespaces left by runs whose process is gone.
void sweepStale() {
  // With an error code given, a missing directory yields an empty loop instead of an exception.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("tvx", 0) != 0) continue;
    // atoi stops at the dash: "tvx4211-3" gives 4211. A name without digits after the prefix gives
    // 0 and is skipped.
    int pid = std::atoi(n.c_str() + 3);
    // Signal 0 only asks whether the process exists. Only ESRCH proves it gone; with EPERM it is
    // alive under another user.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)runCommand({"ip", "netns", "del", n});
  }
}
}  // namespace

std::string netnsUnavailable() {
  if (::geteuid() != 0) return "kernel TCP peers need root (network namespaces and a TUN device)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "kernel TCP peers need /dev/net/tun";
  if (!haveIp()) return "kernel TCP peers need iproute2's ip";
  // Root without the network administration right (some containers): find out by trying once.
  static const std::string probed = [] {
    auto link = KernelLink::create(1500);
    if (!link) return "kernel TCP peers unavailable here: " + link.error().text();
    return std::string();
  }();
  return probed;
}

Status runCommand(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Close-on-exec keeps the pipe out of children spawned meanwhile by other threads; one holding
  // the write end would delay the end of the output. The copies made by dup2 stay open in our own
  // child.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's write end has to be closed before the loop below, or its read would never see the
  // end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  // Output is read to its end before waiting, since a child that fills the pipe would otherwise
  // block and never exit.
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  }
  ::close(pipefd[0]);
  std::string cmd;
  for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // posix_spawnp returns the error number itself, so rc is used rather than errno.
  if (rc != 0) return fail(sysError("spawn " + cmd, rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(cmd + ": exit " + std::to_string(WEXITSTATUS(status)) + ": " + out);
  return ok();
}

Result<std::unique_ptr<NetNs>> NetNs::create() {
  static std::once_flag swept;
  std::call_once(swept, sweepStale);
  // sweepStale depends on this form, with the process ID straight after "tvx".
  std::string name = "tvx" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  TRY(runCommand({"ip", "netns", "add", name}));
  // Owned as soon as it exists, so a failure in the next step still deletes it.
  auto ns = std::unique_ptr<NetNs>(new NetNs(name));
  TRY(ns->ip({"link", "set", "lo", "up"}));
  return ns;
}

NetNs::~NetNs() { (void)runCommand({"ip", "netns", "del", name_}); }

Status NetNs::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

Result<int> NetNs::socket(int domain, int type) {
  int fd = -1, err = 0;
  std::string path = "/var/run/netns/" + name_;
  // A separate thread enters the namespace so the caller's thread stays where it is. errno is per
  // thread, hence the copy in err; join makes both results visible here.
  std::thread t([&] {
    int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      err = errno;
      return;
    }
    // setns changes only this thread's namespace; the thread ends right after.
    if (::setns(nsfd, CLONE_NEWNET) != 0) {
      err = errno;
      ::close(nsfd);
      return;
    }
    ::close(nsfd);
    // Descriptors belong to the whole process, while the socket stays tied to the namespace it was
    // created in.
    fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) err = errno;
  });
  t.join();
  if (fd < 0) return fail(sysError("socket in " + name_, err));
  return fd;
}

Result<std::unique_ptr<TunStream>> TunStream::open(const std::string& ifname) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open /dev/net/tun", errno));
  struct ifreq ifr {};
  // Without IFF_NO_PI each packet would carry four extra bytes in front, and write would look for
  // the payload length in the wrong place.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copies at most 15 characters into the zeroed field, so the name stays terminated.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("TUNSETIFF " + ifname, e));
  }
  return std::unique_ptr<TunStream>(new TunStream(std::make_unique<FdStream>(fd, "tun " + ifname), ifname));
}

// A TUN read returns one packet and discards what does not fit, so short buffers are served from
// pkt_: a 1280-byte packet read 500 bytes at a time comes out as 500, 500 and 280. Equal off_ and
// len_ mean that nothing is left over.
Result<size_t> TunStream::read(std::span<uint8_t> buf) {
  if (off_ == len_) {
    off_ = len_ = 0;
    // A buffer that holds any packet the device can give is filled directly: no copy.
    if (buf.size() >= maxPacket_) return fd_->read(buf);
    size_t n = TRY(fd_->read(pkt_));
    if (n == 0) return 0;
    len_ = n;
  }
  size_t n = std::min(buf.size(), len_ - off_);
  std::memcpy(buf.data(), pkt_.data() + off_, n);
  off_ += n;
  return n;
}

Result<std::optional<size_t>> TunStream::readNoWait(std::span<uint8_t> buf) {
  if (off_ == len_) {
    off_ = len_ = 0;
    if (buf.size() >= maxPacket_) return fd_->readNoWait(buf);
    auto n = TRY(fd_->readNoWait(pkt_));
    // No packet, or a zero, is passed on as it is, with the buffer left empty.
    if (!n || *n == 0) return n;
    len_ = *n;
  }
  size_t n = std::min(buf.size(), len_ - off_);
  std::memcpy(buf.data(), pkt_.data() + off_, n);
  off_ += n;
  return std::optional<size_t>{n};
}

Status TunStream::write(ByteView data) {
  while (data.size() >= 40) {
    // Bytes 4 and 5 hold the IPv6 payload length, high byte first, without the 40-byte header:
    // 0x04 0xD8 is 1240, so the packet has 1280 bytes.
    size_t n = 40 + (size_t(data[4]) << 8 | data[5]);
    // Whole packets before an incomplete one have already been sent when the error is returned.
    if (n > data.size()) break;
    TRY(fd_->write(data.first(n)));
    data = data.subspan(n);
  }
  if (!data.empty()) return fail("tun write: partial packet");
  return ok();
}

Result<KernelLink> KernelLink::create(uint32_t mtu) {
  KernelLink k;
  k.ns = TRY(NetNs::create());
  std::string ifname = "tvxt" + std::to_string(::getpid() % 100000) + "-" + std::to_string(counter++);
  // Keeps the last 15 characters, so the counter at the end, which makes the name unique,
  // survives.
  if (ifname.size() >= IFNAMSIZ) ifname = ifname.substr(ifname.size() - (IFNAMSIZ - 1));
  k.tun = TRY(TunStream::open(ifname));
  k.tun->setMaxPacket(mtu);
  {
    // Receive steering: the kernel's TCP work for our packets runs on another processor rather
    // than inside our write call, as a device's does on its own. Optional: without it only the
    // benchmark figures change.
    std::string path = "/sys/class/net/" + ifname + "/queues/rx-0/rps_cpus";
    // Limited to the 64 bits of the mask. Eight processors give "ff"; 64 are handled apart because
    // shifting a 64-bit value by 64 is undefined.
    long cpus = std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L, 64L);
    char mask[32];
    std::snprintf(mask, sizeof mask, "%llx", cpus == 64 ? ~0ULL : (1ULL << cpus) - 1);
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(mask, f);
      std::fclose(f);
    }
  }
  // The steering file above is reached through our own /sys, so it is written before the move. The
  // open descriptor keeps working afterwards, while address and state are set inside the
  // namespace, as moving a link takes it down and drops its addresses.
  TRY(runCommand({"ip", "link", "set", ifname, "netns", k.ns->name()}));
  TRY(k.ns->ip({"link", "set", ifname, "mtu", std::to_string(mtu), "txqueuelen", "10000", "up"}));
  // nodad skips duplicate address detection, during which the address could not be bound yet.
  TRY(k.ns->ip({"-6", "addr", "add", k.kernelAddr + "/64", "dev", ifname, "nodad"}));
  return k;
}

Result<int> KernelLink::listen(uint16_t port) {
  int fd = TRY(ns->socket(AF_INET6, SOCK_STREAM));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, kernelAddr.c_str(), &sa.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("listen [" + kernelAddr + "]:" + std::to_string(port), e));
  }
  return fd;
}

// The handshake travels through tun, so a stack at ourAddr must be serving it from another thread
// while this call blocks.
Result<int> KernelLink::connectTo(uint16_t port) {
  int fd = TRY(ns->socket(AF_INET6, SOCK_STREAM));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, ourAddr.c_str(), &sa.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("connect [" + ourAddr + "]:" + std::to_string(port), e));
  }
  return fd;
}

Result<VethLink> VethLink::create(uint32_t mtu) {
  VethLink v;
  v.a = TRY(NetNs::create());
  v.b = TRY(NetNs::create());
  std::string ea = "tvxa" + std::to_string(counter++), eb = "tvxb" + std::to_string(counter++);
  // The peer is created directly in the second namespace, so neither end appears in the caller's.
  TRY(v.a->ip({"link", "add", ea, "type", "veth", "peer", "name", eb, "netns", v.b->name()}));
  TRY(v.a->ip({"link", "set", ea, "mtu", std::to_string(mtu), "up"}));
  TRY(v.b->ip({"link", "set", eb, "mtu", std::to_string(mtu), "up"}));
  TRY(v.a->ip({"-6", "addr", "add", "fd01::1/64", "dev", ea, "nodad"}));
  TRY(v.b->ip({"-6", "addr", "add", "fd01::2/64", "dev", eb, "nodad"}));
  return v;
}

Result<int> acceptWithin(int listenFd, std::chrono::milliseconds timeout) {
  pollfd p{listenFd, POLLIN, 0};
  // Polling bounds the wait that accept would not. A negative timeout waits without limit.
  int r = ::poll(&p, 1, int(timeout.count()));
  if (r <= 0) return fail(r == 0 ? Error(errTimeout) : sysError("poll", errno));
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail(sysError("accept", errno));
  return fd;
}

}  // namespace tovrax::fakes
