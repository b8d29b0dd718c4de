#include "base/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>

namespace tovrax {
namespace {

int64_t toNs(TimePoint t) {
  return t == noDeadline ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Milliseconds until the deadline (rounded up), -1 without one, 0 when it has passed.
int pollTimeout(int64_t deadlineNs, bool* expired) {
  *expired = false;
  if (!deadlineNs) return -1;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (now >= deadlineNs) {
    *expired = true;
    return 0;
  }
  int64_t ms = (deadlineNs - now + 999999) / 1000000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void signal(int efd) {
  if (efd < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

void drain(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

bool setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

std::string hostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return hostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    return hostPort(buf, ntohs(in->sin6_port));
  }
  return "?";
}

// Fills a Unix socket address; false when the path does not fit.
bool unixAddr(const std::string& path, sockaddr_un* sun, socklen_t* len) {
  std::memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun->sun_path) return false;
  std::memcpy(sun->sun_path, path.data(), path.size());
  if (path[0] == '@') sun->sun_path[0] = '\0';
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return true;
}

// Waits for a non-blocking connect on fd to finish, or for ctx. Returns the connect errno (0 ok),
// or the context's error.
Result<int> awaitConnect(const Context& ctx, int fd) {
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail(sysError("eventfd", errno));
  CancelHook h = ctx.onCancel([wake] { signal(wake); });
  for (;;) {
    if (ctx.done()) {
      h.reset();
      ::close(wake);
      return fail(ctx.err().error());
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int timeout = -1;
    if (auto dl = ctx.deadline()) {
      bool expired = false;
      timeout = pollTimeout(toNs(*dl), &expired);
      if (expired) timeout = 10;  // the deadline timer is about to cancel ctx
    }
    int r = poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) {
      int e = errno;
      h.reset();
      ::close(wake);
      return fail(sysError("poll", e));
    }
    if (r > 0 && p[0].revents) {
      int soerr = 0;
      socklen_t l = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
      h.reset();
      ::close(wake);
      return soerr;
    }
  }
}

}  // namespace

// ---------- helpers over any Stream

Status readFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = TRY(s.read(buf.subspan(got)));
    if (n == 0) return fail(got == 0 ? Error(errEOF) : Error(errUnexpectedEOF));
    got += n;
  }
  return ok();
}

Result<Bytes> readExactly(Stream& s, size_t n) {
  Bytes out;
  constexpr size_t kStep = 1 << 20;
  while (out.size() < n) {
    size_t have = out.size();
    size_t want = std::min(n - have, kStep);
    out.resize(have + want);
    Status st = readFull(s, std::span<uint8_t>(out.data() + have, want));
    if (!st) {
      if (st.error().is(errEOF) && have > 0) return fail(errUnexpectedEOF);
      return fail(st.error());
    }
  }
  return out;
}

Result<Bytes> readAll(Stream& s, size_t cap) {
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    size_t n = TRY(s.read(buf));
    if (n == 0) return out;
    if (out.size() + n > cap) return fail("read: more than " + std::to_string(cap) + " bytes");
    out.insert(out.end(), buf, buf + n);
  }
}

Status writeAll(Stream& s, ByteView data) { return s.write(data); }

// ---------- FdStream

FdStream::FdStream(int fd, std::string label) : fd_(fd), label_(std::move(label)) {
  setNonBlocking(fd_);
  readWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  writeWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FdStream::~FdStream() {
  close();
  std::lock_guard lock(mu_);
  if (!released_) release();
}

int FdStream::fd() const {
  std::lock_guard lock(mu_);
  return released_ ? -1 : fd_;
}

bool FdStream::enter() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return false;
  ++active_;
  return true;
}

void FdStream::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0 && closed_.load() && !released_) release();
}

// Caller holds mu_.
void FdStream::release() {
  released_ = true;
  if (fd_ >= 0) ::close(fd_);
  if (readWake_ >= 0) ::close(readWake_);
  if (writeWake_ >= 0) ::close(writeWake_);
}

Status FdStream::close() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return ok();
  closed_.store(true);
  // Let the peer see the end now, even while our own blocked calls are still waking.
  ::shutdown(fd_, SHUT_RDWR);
  signal(readWake_);
  signal(writeWake_);
  if (active_ == 0 && !released_) release();
  return ok();
}

Status FdStream::closeWrite() {
  if (!enter()) return fail(closedError("close"));
  int r = ::shutdown(fd_, SHUT_WR);
  int e = errno;
  leave();
  if (r < 0) return fail(opError("shutdown", e));
  return ok();
}

Status FdStream::setReadDeadline(TimePoint t) {
  readDeadline_.store(toNs(t));
  if (!enter()) return fail(closedError("set deadline"));
  signal(readWake_);
  leave();
  return ok();
}

Status FdStream::setWriteDeadline(TimePoint t) {
  writeDeadline_.store(toNs(t));
  if (!enter()) return fail(closedError("set deadline"));
  signal(writeWake_);
  leave();
  return ok();
}

Error FdStream::opError(const char* op, int code) const {
  std::string head = op;
  if (!label_.empty()) head += " " + label_;
  return wrap(head, sysError(op, code));
}

Error FdStream::closedError(const char* op) const {
  std::string head = op;
  if (!label_.empty()) head += " " + label_;
  return wrap(head, Error(errClosed));
}

Error FdStream::timeoutError(const char* op) const {
  std::string head = op;
  if (!label_.empty()) head += " " + label_;
  return wrap(head, Error(errTimeout));
}

Status FdStream::waitReady(short events, bool forRead) {
  int wake = forRead ? readWake_ : writeWake_;
  const char* op = forRead ? "read" : "write";
  if (wake < 0) return fail(opError(op, EMFILE));
  for (;;) {
    if (closed_.load()) return fail(closedError(op));
    bool expired = false;
    int timeout = pollTimeout(forRead ? readDeadline_.load() : writeDeadline_.load(), &expired);
    if (expired) return fail(timeoutError(op));
    pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(opError(op, errno));
    }
    if (closed_.load()) return fail(closedError(op));
    if (p[1].revents) drain(wake);  // a deadline changed; recompute
    if (p[0].revents) return ok();
  }
}

Result<size_t> FdStream::read(std::span<uint8_t> buf) {
  if (!enter()) return fail(closedError("read"));
  struct Leave {
    FdStream* s;
    ~Leave() { s->leave(); }
  } guard{this};
  if (buf.empty()) return size_t{0};
  for (;;) {
    bool expired = false;
    pollTimeout(readDeadline_.load(), &expired);
    if (expired) return fail(timeoutError("read"));
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(closedError("read"));
      return fail(opError("read", errno));
    }
    TRY(waitReady(POLLIN, true));
  }
}

Result<std::optional<size_t>> FdStream::readNoWait(std::span<uint8_t> buf) {
  if (!enter()) return fail(closedError("read"));
  struct Leave {
    FdStream* s;
    ~Leave() { s->leave(); }
  } guard{this};
  if (buf.empty()) return std::optional<size_t>{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return std::optional<size_t>{static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>{};
    if (closed_.load()) return fail(closedError("read"));
    return fail(opError("read", errno));
  }
}

Status FdStream::write(ByteView data) {
  if (!enter()) return fail(closedError("write"));
  struct Leave {
    FdStream* s;
    ~Leave() { s->leave(); }
  } guard{this};
  size_t done = 0;
  bool isSocket = true;
  while (done < data.size()) {
    bool expired = false;
    pollTimeout(writeDeadline_.load(), &expired);
    if (expired) return fail(timeoutError("write"));
    ssize_t n = isSocket ? ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                         : ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == ENOTSOCK && isSocket) {
      isSocket = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(closedError("write"));
      return fail(opError("write", errno));
    }
    TRY(waitReady(POLLOUT, false));
  }
  return ok();
}

Result<std::pair<StreamPtr, StreamPtr>> socketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return fail(sysError("socketpair", errno));
  return std::pair<StreamPtr, StreamPtr>(std::make_unique<FdStream>(sv[0], "unix"),
                                         std::make_unique<FdStream>(sv[1], "unix"));
}

// ---------- dialing and listening

Result<StreamPtr> dialUnix(const Context& ctx, const std::string& path) {
  std::string head = "dial unix " + path;
  TRY_CTX(head, ctx.err());
  sockaddr_un sun;
  socklen_t len;
  if (!unixAddr(path, &sun, &len)) return fail(wrap(head, sysError("connect", EINVAL)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(wrap(head, sysError("socket", errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), len) < 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN) {
      ::close(fd);
      return fail(wrap(head, sysError("connect", e)));
    }
    auto r = awaitConnect(ctx, fd);
    if (!r || *r != 0) {
      ::close(fd);
      if (!r) return fail(wrap(head, r.error()));
      return fail(wrap(head, sysError("connect", *r)));
    }
  }
  return StreamPtr(std::make_unique<FdStream>(fd, "unix " + path));
}

Result<StreamPtr> dialTcp(const Context& ctx, const std::string& host, uint16_t port) {
  std::string head = "dial tcp " + hostPort(host, port);
  TRY_CTX(head, ctx.err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) return fail(Error(head + ": lookup " + host + ": " + gai_strerror(gai)));
  Error last(head + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string aHead = "dial tcp " + sockaddrText(ai->ai_addr);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = wrap(aHead, sysError("socket", errno));
      continue;
    }
    int e = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      e = errno;
      if (e == EINPROGRESS) {
        auto r = awaitConnect(ctx, fd);
        if (!r) {
          ::close(fd);
          freeaddrinfo(res);
          return fail(wrap(aHead, r.error()));
        }
        e = *r;
      }
    }
    if (e != 0) {
      ::close(fd);
      last = wrap(aHead, sysError("connect", e));
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string label = "tcp " + sockaddrText(ai->ai_addr);
    freeaddrinfo(res);
    return StreamPtr(std::make_unique<FdStream>(fd, label));
  }
  freeaddrinfo(res);
  return fail(last);
}

Listener::Listener(int fd, std::string label, std::string unlinkPath)
    : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), label_(std::move(label)), unlink_(std::move(unlinkPath)) {
  setNonBlocking(fd_);
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l) == 0) {
    if (ss.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
}

Listener::~Listener() {
  close();
  std::lock_guard lock(mu_);
  if (!released_) release();
}

void Listener::release() {
  released_ = true;
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Status Listener::close() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return ok();
  closed_.store(true);
  if (!unlink_.empty() && unlink_[0] != '@') ::unlink(unlink_.c_str());
  signal(wake_);
  if (active_ == 0 && !released_) release();
  return ok();
}

Result<StreamPtr> Listener::accept(const Context& ctx) {
  std::string head = "accept " + label_;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return fail(wrap(head, Error(errClosed)));
    ++active_;
  }
  struct Leave {
    Listener* l;
    ~Leave() {
      std::lock_guard lock(l->mu_);
      if (--l->active_ == 0 && l->closed_.load() && !l->released_) l->release();
    }
  } guard{this};
  CancelHook h = ctx.onCancel([this] { signal(wake_); });
  for (;;) {
    if (closed_.load()) return fail(wrap(head, Error(errClosed)));
    TRY_CTX(head, ctx.err());
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &l, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      std::string label = label_;
      if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        label = "tcp " + sockaddrText(reinterpret_cast<sockaddr*>(&ss));
      }
      return StreamPtr(std::make_unique<FdStream>(fd, label));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(wrap(head, sysError("accept", errno)));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return fail(wrap(head, sysError("poll", errno)));
    if (p[1].revents && !closed_.load() && !ctx.done()) drain(wake_);
  }
}

Result<ListenerPtr> listenUnix(const std::string& path) {
  std::string head = "listen unix " + path;
  sockaddr_un sun;
  socklen_t len;
  if (!unixAddr(path, &sun, &len)) return fail(wrap(head, sysError("bind", EINVAL)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(wrap(head, sysError("socket", errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), len) < 0) {
    int e = errno;
    ::close(fd);
    return fail(wrap(head, sysError("bind", e)));
  }
  if (::listen(fd, 128) < 0) {
    int e = errno;
    ::close(fd);
    return fail(wrap(head, sysError("listen", e)));
  }
  return std::make_unique<Listener>(fd, "unix " + path, path);
}

Result<ListenerPtr> listenTcp(const std::string& host, uint16_t port) {
  std::string head = "listen tcp " + hostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) return fail(Error(head + ": lookup " + host + ": " + gai_strerror(gai)));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return fail(wrap(head, sysError("socket", e)));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) < 0 || ::listen(fd, 128) < 0) {
    int e = errno;
    ::close(fd);
    freeaddrinfo(res);
    return fail(wrap(head, sysError("bind", e)));
  }
  std::string label = "tcp " + sockaddrText(res->ai_addr);
  freeaddrinfo(res);
  auto l = std::make_unique<Listener>(fd, label);
  return l;
}

CancelHook closeOnCancel(const Context& ctx, Stream& s) {
  return ctx.onCancel([&s] { s.close(); });
}

// ---------- in-memory pipe

namespace {

struct PipeShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> buf[2];  // buf[i]: bytes written by end i
  bool closed[2] = {false, false};
  size_t capacity;
};

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeShared> s, int side) : s_(std::move(s)), me_(side), peer_(1 - side) {}
  ~PipeEnd() override { close(); }

  Result<size_t> read(std::span<uint8_t> out) override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed[me_]) return fail(wrap("read pipe", Error(errClosed)));
      auto& in = s_->buf[peer_];
      if (!in.empty()) {
        size_t n = std::min(out.size(), in.size());
        std::copy_n(in.begin(), n, out.begin());
        in.erase(in.begin(), in.begin() + static_cast<long>(n));
        s_->cv.notify_all();
        return n;
      }
      if (out.empty() || s_->closed[peer_]) return size_t{0};
      if (!waitLocked(lock, readDeadline_)) return fail(wrap("read pipe", Error(errTimeout)));
    }
  }

  Status write(ByteView data) override {
    std::unique_lock lock(s_->mu);
    size_t done = 0;
    while (done < data.size()) {
      if (s_->closed[me_]) return fail(wrap("write pipe", Error(errClosed)));
      if (s_->closed[peer_]) return fail(wrap("write pipe", sysError("write", EPIPE)));
      auto& outq = s_->buf[me_];
      size_t room = s_->capacity > outq.size() ? s_->capacity - outq.size() : 0;
      if (room) {
        size_t n = std::min(room, data.size() - done);
        outq.insert(outq.end(), data.begin() + static_cast<long>(done), data.begin() + static_cast<long>(done + n));
        done += n;
        s_->cv.notify_all();
        continue;
      }
      if (!waitLocked(lock, writeDeadline_)) return fail(wrap("write pipe", Error(errTimeout)));
    }
    return ok();
  }

  Status close() override {
    std::lock_guard lock(s_->mu);
    s_->closed[me_] = true;
    s_->buf[peer_].clear();
    s_->cv.notify_all();
    return ok();
  }

  Status setReadDeadline(TimePoint t) override {
    std::lock_guard lock(s_->mu);
    readDeadline_ = t;
    s_->cv.notify_all();
    return ok();
  }
  Status setWriteDeadline(TimePoint t) override {
    std::lock_guard lock(s_->mu);
    writeDeadline_ = t;
    s_->cv.notify_all();
    return ok();
  }

 private:
  // Waits for any change; false when the deadline has passed.
  bool waitLocked(std::unique_lock<std::mutex>& lock, const TimePoint& deadline) {
    if (deadline == noDeadline) {
      s_->cv.wait(lock);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    s_->cv.wait_until(lock, deadline);
    return true;
  }

  std::shared_ptr<PipeShared> s_;
  int me_, peer_;
  TimePoint readDeadline_ = noDeadline;
  TimePoint writeDeadline_ = noDeadline;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> memoryPipe(size_t capacity) {
  auto s = std::make_shared<PipeShared>();
  s->capacity = capacity ? capacity : 1;
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace tovrax
