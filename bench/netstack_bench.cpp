// Tunnel TCP throughput: 256 MiB each way through our stack over a TUN link to the kernel's TCP in a
// namespace, against the kernel's TCP on both ends of a veth pair between two namespaces with the
// same MTU, in the same run. Needs root.
//
//   bench_netstack [--benchmark_filter=...]   (TOVRAX_BENCH_MTU overrides the link MTU, default 16000)
// prints Google Benchmark's table, then our/kernel ratios per direction: the median over pairs of
// runs made back to back (higher is better).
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

// The machine is shared and a single kernel transfer varies by a factor of two from run to run, so
// the two sides alternate (kernel, ours, kernel, ours, ...) and each pair, run back to back under
// the same conditions, gives one ratio; the median of the pairs' ratios is the figure.
constexpr int kPairs = 9;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // direction -> side ("Kernel"/"Ours") -> seconds per run, in run order
  std::map<std::string, std::map<std::string, std::vector<double>>> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // "Kernel/Upload/3"
      std::string n = r.run_name.function_name;
      size_t a = n.find('/'), b = n.find('/', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      seconds[n.substr(a + 1, b - a - 1)][n.substr(0, a)].push_back(r.GetAdjustedRealTime() / 1e3);
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (bool upload : {true, false}) {
    const char* dir = upload ? "Upload" : "Download";
    for (int i = 0; i < kPairs; ++i) {
      for (bool our : {false, true}) {
        std::string name = std::string(our ? "Ours/" : "Kernel/") + dir + "/" + std::to_string(i);
        benchmark::RegisterBenchmark(name.c_str(), [our, upload](benchmark::State& st) {
          our ? ours(st, upload) : kernel(st, upload);
        })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
      }
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nour stack over TUN / kernel TCP over veth, MTU %u, median of %d back-to-back pairs"
              " (higher is better; goal >= 0.5):\n", mtu(), kPairs);
  for (const char* dir : {"Upload", "Download"}) {
    auto& k = reporter.seconds[dir]["Kernel"];
    auto& o = reporter.seconds[dir]["Ours"];
    size_t n = std::min(k.size(), o.size());
    if (n == 0) continue;
    std::vector<double> ratios;
    for (size_t i = 0; i < n; ++i) ratios.push_back(k[i] / o[i]);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %-9s %.2f   (pairs %.2f..%.2f; median ours %.0f MiB/s, kernel %.0f MiB/s)\n", dir, median(ratios),
                *lo, *hi, 256 / median(o), 256 / median(k));
  }
  return 0;
}
