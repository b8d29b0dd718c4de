// Tunnel TCP throughput: 256 MiB each way through our stack over a TUN link to the kernel's TCP in a
// namespace, against the kernel's TCP on both ends of a veth pair between two namespaces with the
// same MTU, in the same run. Needs root.
//
//   bench_netstack [--benchmark_filter=...]   (TOVRAX_BENCH_MTU overrides the link MTU, default 16000)
// prints Google Benchmark's table, then our/kernel ratios per direction from the best of seven runs
// of each (higher is better).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "device/netstack.h"
#include "device/netstack_link.h"
#include "fakes/netstack/netns.h"

namespace {

using namespace tovrax;
using namespace std::chrono_literals;

constexpr size_t kTotal = 256ULL << 20;
constexpr size_t kChunk = 256 << 10;

uint32_t mtu() {
  const char* v = std::getenv("TOVRAX_BENCH_MTU");
  return v ? uint32_t(std::atoi(v)) : 16000;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_netstack: %s\n", what.c_str());
  std::exit(1);
}

struct Env {
  fakes::KernelLink tun;
  std::shared_ptr<TunnelNetStack> stack;
  fakes::VethLink veth;
  uint16_t nextPort = 9000;
};

Env& env() {
  static Env* e = [] {
    std::string why = fakes::netnsUnavailable();
    if (!why.empty()) die(why);
    auto* x = new Env;
    x->tun = fakes::KernelLink::create(mtu()).value();
    x->stack = newTunnelNetStack(Context::background(), x->tun.tun, x->tun.ourAddr, mtu()).value().stack;
    auto v = fakes::VethLink::create(mtu());
    if (!v) die(v.error().text());
    x->veth = std::move(*v);
    return x;
  }();
  return *e;
}

int listenIn(fakes::NetNs& ns, const char* addr, uint16_t port) {
  int fd = ns.socket(AF_INET6, SOCK_STREAM).value();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &sa.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) die("listen");
  return fd;
}

void kernelSink(int fd) {
  static thread_local Bytes buf(kChunk);
  size_t got = 0;
  while (got < kTotal) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) die("kernel recv");
    got += size_t(n);
  }
}

void kernelSource(int fd) {
  static const Bytes buf(kChunk, 0x5a);
  for (size_t sent = 0; sent < kTotal;) {
    ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), kTotal - sent), MSG_NOSIGNAL);
    if (n <= 0) die("kernel send");
    sent += size_t(n);
  }
}

// One transfer through our stack: upload (we send) or download (the kernel sends).
void ours(benchmark::State& state, bool upload) {
  Env& e = env();
  for (auto _ : state) {
    uint16_t port = e.nextPort++;
    int l = e.tun.listen(port).value();
    auto c = e.stack->DialContext(Context::background().withTimeout(10s), "tcp",
                                  "[" + e.tun.kernelAddr + "]:" + std::to_string(port));
    if (!c) die(c.error().text());
    int k = fakes::acceptWithin(l, 10s).value();
    std::thread peer([&] { upload ? kernelSink(k) : kernelSource(k); });
    if (upload) {
      static const Bytes buf(kChunk, 0xa5);
      for (size_t sent = 0; sent < kTotal; sent += kChunk)
        if (!(*c)->write(buf)) die("stack write");
    } else {
      Bytes buf(kChunk);
      for (size_t got = 0; got < kTotal;) {
        auto n = (*c)->read(buf);
        if (!n || *n == 0) die("stack read");
        got += *n;
      }
    }
    peer.join();
    (void)(*c)->close();
    ::close(k);
    ::close(l);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The same transfer between two kernel sockets over the veth pair.
void kernel(benchmark::State& state, bool upload) {
  Env& e = env();
  for (auto _ : state) {
    uint16_t port = e.nextPort++;
    int l = listenIn(*e.veth.a, "fd01::1", port);
    int c = e.veth.b->socket(AF_INET6, SOCK_STREAM).value();
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, "fd01::1", &sa.sin6_addr);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("veth connect");
    int k = fakes::acceptWithin(l, 10s).value();
    std::thread peer([&] { upload ? kernelSink(k) : kernelSource(k); });
    upload ? kernelSource(c) : kernelSink(c);
    peer.join();
    ::close(c);
    ::close(k);
    ::close(l);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_OursUpload(benchmark::State& s) { ours(s, true); }
void BM_OursDownload(benchmark::State& s) { ours(s, false); }
void BM_KernelUpload(benchmark::State& s) { kernel(s, true); }
void BM_KernelDownload(benchmark::State& s) { kernel(s, false); }
// The machine is shared: each transfer is repeated and the best run of each counts, for both sides.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define TRANSFER(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7)->ComputeStatistics("best", best)
TRANSFER(BM_KernelUpload);
TRANSFER(BM_OursUpload);
TRANSFER(BM_KernelDownload);
TRANSFER(BM_OursDownload);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "best")
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  std::printf("\nour stack over TUN / kernel TCP over veth, MTU %u (higher is better; goal >= 0.5):\n", mtu());
  for (const char* dir : {"Upload", "Download"}) {
    std::string o = std::string("BM_Ours") + dir;
    std::string k = std::string("BM_Kernel") + dir;
    if (!s.count(o) || !s.count(k)) continue;
    std::printf("  %-9s %.2f   (ours %.0f MiB/s, kernel %.0f MiB/s)\n", dir, s[k] / s[o], 256 / s[o], 256 / s[k]);
  }
  return 0;
}
