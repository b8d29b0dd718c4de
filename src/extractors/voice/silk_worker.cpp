#include "extractors/voice/silk_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace tovrax::extractors::voice {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The node program to run: an absolute path that can run, or the first match in PATH.
std::optional<fs::path> findProgram(const fs::path& program) {
  if (program.empty()) return std::nullopt;
  if (program.is_absolute() || program.has_parent_path())
    return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<int64_t>(left, 60000));
}

Status waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int ms = remainingMs(deadline);
    if (ms == 0) return fail(Error("silk worker: deadline passed"));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(errnoText("silk worker: poll")));
    if (n > 0) return ok();
  }
}

Status readFull(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    TRY(waitFor(fd, POLLIN, deadline));
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return fail(Error(errnoText("silk worker: read")));
    if (r == 0) return fail(Error("silk worker: ended"));
    got += size_t(r);
  }
  return ok();
}

Status writeFull(int fd, ByteView data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    TRY(waitFor(fd, POLLOUT, deadline));
    ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) return fail(Error(errnoText("silk worker: write")));
    sent += size_t(w);
  }
  return ok();
}

struct Frame {
  uint8_t status = 0;
  Bytes payload;
};

// One answer; its length is checked against what that answer may hold before anything is read.
Result<Frame> readFrame(int fd, Clock::time_point deadline, size_t maxPcm) {
  uint8_t head[5];
  TRY(readFull(fd, head, sizeof head, deadline));
  Frame f;
  f.status = head[0];
  size_t n = size_t(head[1]) | size_t(head[2]) << 8 | size_t(head[3]) << 16 | size_t(head[4]) << 24;
  size_t cap = f.status == kFramePcm ? maxPcm : f.status == kFrameError ? kMaxWorkerError : 0;
  if (f.status > kFrameReady) return fail(Error("silk worker: unknown answer"));
  if (n > cap) return fail(Error("silk worker: answer longer than allowed"));
  f.payload.resize(n);
  if (n) TRY(readFull(fd, f.payload.data(), n, deadline));
  return f;
}

const Sentinel errUnavailable{"silk: decoder unavailable"};
const Sentinel errDecodeFailed{"silk: decoding failed"};
const Sentinel errDecoderRefused{"silk worker: the decoder refused the data"};

}  // namespace

int64_t SilkWorker::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
int64_t SilkWorker::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
pid_t SilkWorker::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

void SilkWorker::stop() {
  std::lock_guard lock(mu_);
  killLocked();
}

void SilkWorker::killLocked() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

Status SilkWorker::start() {
  auto node = findProgram(options_.node);
  if (!node) return fail(Error("node not found: " + options_.node.string()));
  std::error_code ec;
  if (options_.script.empty() || !fs::is_regular_file(options_.script, ec))
    return fail(Error("worker script missing: " + options_.script.string()));

  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail(Error(errnoText("socketpair")));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(Error(errnoText("pipe")));
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Everything the child needs is made before the fork: after it only exec-safe calls run.
  std::string nodeText = node->string(), scriptText = options_.script.string();
  std::vector<char*> argv{nodeText.data(), scriptText.data(), nullptr};
  fs::path cwd = options_.script.parent_path();
  std::string cwdText = cwd.string();
  sigset_t noSignals;
  sigemptyset(&noSignals);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[1], 0);
    ::dup2(out[1], 1);
    if (devnull >= 0) ::dup2(devnull, 2);
    // Nothing else of this process reaches the worker: no other descriptor, no blocked signal.
    ::close_range(3, ~0U, 0);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    if (!cwdText.empty() && ::chdir(cwdText.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(in[1]);
  ::close(out[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(in[0]);
    ::close(out[0]);
    errno = forkErrno;
    return fail(Error(errnoText("fork")));
  }
  pid_ = pid;
  in_ = in[0];
  out_ = out[0];
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  starts_++;
  auto ready = readFrame(out_, Clock::now() + options_.startTimeout, 0);
  if (!ready || ready->status != kFrameReady) {
    std::string why = !ready ? ready.error().text()
                             : std::string(ready->payload.begin(), ready->payload.end());
    killLocked();
    return fail(Error("worker did not start: " + (why.empty() ? std::string("no answer") : why)));
  }
  return ok();
}

Result<Bytes> SilkWorker::exchange(ByteView silk) {
  auto deadline = Clock::now() + options_.requestTimeout + std::chrono::seconds(silk.size() >> 20);
  uint8_t head[4] = {uint8_t(silk.size()), uint8_t(silk.size() >> 8), uint8_t(silk.size() >> 16),
                     uint8_t(silk.size() >> 24)};
  TRY(writeFull(in_, ByteView(head, 4), deadline));
  TRY(writeFull(in_, silk, deadline));
  auto f = readFrame(out_, deadline, silk.size() * kPcmPerInputByte + kPcmSlack);
  if (!f) return fail(std::move(f).error());
  if (f->status == kFrameReady) return fail(Error("silk worker: answered out of turn"));
  if (f->status == kFrameError) return fail(errDecoderRefused);
  return std::move(f->payload);
}

Result<Bytes> SilkWorker::decode(ByteView silk) {
  std::lock_guard lock(mu_);
  requests_++;
  if (silk.empty() || silk.size() > kMaxSilkInput) return fail(errDecodeFailed);
  if (pid_ < 0) {
    if (auto st = start(); !st) {
      if (!warned_) {
        log::warn("voice messages cannot be converted", {{"reason", st.error().text()}});
        warned_ = true;
      }
      return fail(Error(std::string(errUnavailable.text) + ": " + st.error().text(), errUnavailable));
    }
  }
  auto pcm = exchange(silk);
  if (!pcm && pcm.error().is(errDecoderRefused)) return fail(errDecodeFailed);  // the worker goes on
  if (!pcm) {
    // Dead, hung or out of frame: this request fails and the next starts a fresh worker.
    log::warn("voice decoder worker stopped", {{"error", pcm.error().text()}});
    killLocked();
    return fail(errDecodeFailed);
  }
  return pcm;
}

namespace {
std::mutex gSharedMu;
SilkWorkerOptions gSharedOptions;
std::unique_ptr<SilkWorker> gShared;
}  // namespace

void configureSilkWorker(SilkWorkerOptions options) {
  std::lock_guard lock(gSharedMu);
  gSharedOptions = std::move(options);
  gShared.reset();
}

SilkWorker& sharedSilkWorker() {
  std::lock_guard lock(gSharedMu);
  if (!gShared) gShared = std::make_unique<SilkWorker>(gSharedOptions);
  return *gShared;
}

void stopSharedSilkWorker() {
  std::lock_guard lock(gSharedMu);
  if (gShared) gShared->stop();
}

Result<Bytes> decodeWithFreshWorker(const SilkWorkerOptions& options, ByteView silk) {
  SilkWorker worker(options);
  return worker.decode(silk);
}

}  // namespace tovrax::extractors::voice
