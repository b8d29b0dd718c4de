// File-service copy speed: pull and push of one 256 MiB file and of a tree of 10,000 small files,
// through the simulated multiplexer daemon and device to the in-memory file service, each against
// a bare copy of the same bytes over a Unix socket pair with the same source and sink.
//
//   bench_afc [--benchmark_filter=...]
// prints Google Benchmark's table, then one ratio line per copy (file service / bare copy, higher is
// better) and the small-file rates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/stream.h"
#include "bench_check.h"
#include "device/manager.h"
#include "fakes/afc/fake_afc.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "services/afc.h"

namespace {

using namespace tovrax;
namespace fsys = std::filesystem;

// 256 MiB is 4096 chunks of kChunk with nothing left over. It has to stay a multiple of 8, because
// World fills the buffer in whole 8-byte steps.
constexpr size_t kLargeSize = 256ULL << 20;
// 100 folders of 100 files give the 10,000 small files, named d0/f0.txt to d99/f99.txt by
// smallName.
constexpr int kDirs = 100, kFilesPerDir = 100;
constexpr size_t kSmallSize = 1024;
constexpr size_t kChunk = 64 * 1024;

using bench::die;
using bench::must;

std::string smallName(int d, int f) { return "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"; }

// Writes all n bytes, going on after a short write, and ends the program on any failure, including
// one that only shows at close. It makes the source files and is also the timed sink of the bare
// small pull, so extra work added here would slow that baseline and raise its ratio.
void writeFileFd(const std::string& path, const uint8_t* p, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write " + path);
    p += w;
    n -= size_t(w);
  }
  if (::close(fd) != 0) die("close " + path);
}

// Everything the copies share, made once: the simulated daemon and device, the service's tree,
// and the local source files.
struct World {
  fakes::TempDir tmp;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon;
  std::shared_ptr<fakes::FakeDevice> device;
  std::shared_ptr<fakes::MemoryAfcFs> fs = std::make_shared<fakes::MemoryAfcFs>();
  std::unique_ptr<DeviceManager> manager;
  DeviceHandle handle;
  Bytes large, small;
  std::string localLarge, localSmall;

  // The order matters: the tree is filled before the service is put on the device, the device has
  // its service before the daemon lists it, and the daemon runs before the manager is given its
  // address. Any failed step ends the program, so no benchmark runs on a half-built world.
  World() {
    large.resize(kLargeSize);
    // Each 8-byte word holds its own offset, so the word at byte 4096 is the number 4096 and no
    // two words are alike. The last copy starts at size - 8 and ends exactly at the end of the
    // buffer.
    for (size_t i = 0; i < large.size(); i += 8) std::memcpy(large.data() + i, &i, 8);
    small.assign(kSmallSize, 's');
    fs->addFile("/large.bin", large);
    for (int d = 0; d < kDirs; d++)
      for (int f = 0; f < kFilesPerDir; f++) fs->addFile("/small/" + smallName(d, f), small);

    localLarge = tmp / "large.bin";
    writeFileFd(localLarge, large.data(), large.size());
    localSmall = tmp / "small";
    for (int d = 0; d < kDirs; d++) {
      fsys::create_directories(localSmall + "/d" + std::to_string(d));
      for (int f = 0; f < kFilesPerDir; f++) writeFileFd(localSmall + "/" + smallName(d, f), small.data(), small.size());
    }

    daemon = must(fakes::FakeUsbmuxd::start(tmp / "usbmuxd"), "start daemon");
    device = std::make_shared<fakes::FakeDevice>();
    device->addService(std::string(afc::kServiceName), fakes::afcServiceHandler(fs));
    daemon->addDevice(device);
    manager = std::make_unique<DeviceManager>(daemon->address());
    auto list = must(manager->List(), "list devices");
    // Checked before list[0] is read, as indexing an empty list is undefined.
    if (list.empty()) die("no device");
    handle = list[0];
  }
  ~World() {
    device->stop();
    daemon->stop();
  }
  // Opens a new client for the caller. The benchmarks call this ahead of their loops, so
  // connecting is not part of the measured time.
  std::unique_ptr<AfcClient> client() { return must(newAfcClient(Context::background(), handle), "open file service"); }
};

// The first benchmark to run builds the world before its own timed loop, and later ones get the
// same object. What one benchmark leaves behind, such as /pushed.bin, is therefore still there for
// the next.
World& world() {
  static World* w = new World();
  return *w;
}

// A bare copy over a Unix socket pair: `source` writes into one end on its own thread while `sink`
// reads the other.
template <class Source, class Sink>
void bareCopy(Source source, Sink sink) {
  // The sink must read everything the source sends: a source blocked on a full socket would never
  // finish, and join would wait for ever. The join also keeps the pair and the source alive for as
  // long as the thread uses them.
  auto pair = must(socketPair(), "socket pair");
  Stream& out = *pair.first;
  std::thread t([&] {
    // Closing after the source returns is what gives the reader its end of stream; without it
    // readChunks would wait for more.
    source(out);
    (void)out.close();
  });
  sink(*pair.second);
  t.join();
}

// Hands on whatever each read returns, from 1 byte up to 64 KiB, so `take` can't count on full
// chunks. The pointer is good only during the call, since the next read overwrites the buffer. A
// read of 0 bytes is the normal end.
void readChunks(Stream& in, const std::function<void(const uint8_t*, size_t)>& take) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = in.read(buf);
    if (!n) die("bare read: " + n.error().text());
    if (*n == 0) break;
    take(buf.data(), *n);
  }
}

void readFullOrDie(Stream& in, uint8_t* p, size_t n) { must(readFull(in, std::span<uint8_t>(p, n)), "bare read"); }

// Large file -----------------------------------------------------------------------------------------

void BM_PullLarge(benchmark::State& state) {
  World& w = world();
  auto c = w.client();
  for (auto _ : state) {
    // Each pass creates its target afresh, and deleting the previous 256 MiB copy is left out of
    // the time. The bare pull does the same.
    state.PauseTiming();
    fsys::remove(w.tmp / "pulled.bin");
    state.ResumeTiming();
    must(c->PullSingleFile("/large.bin", w.tmp / "pulled.bin"), "pull");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void BM_BarePullLarge(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove(w.tmp / "bare-pulled.bin");
    state.ResumeTiming();
    bareCopy(
        [&](Stream& out) {
          std::vector<uint8_t> buf(kChunk);
          for (size_t off = 0; off < w.large.size(); off += kChunk) {
            // The service copies each chunk out of its tree into a reply, as here.
            size_t n = std::min(kChunk, w.large.size() - off);
            std::memcpy(buf.data(), w.large.data() + off, n);
            must(out.write(ByteView(buf.data(), n)), "bare write");
          }
        },
        [&](Stream& in) {
          std::string path = w.tmp / "bare-pulled.bin";
          int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          readChunks(in, [&](const uint8_t* p, size_t n) {
            // A short write counts as a failure here, unlike in writeFileFd, which carries on with
            // the rest.
            if (::write(fd, p, n) != ssize_t(n)) die("write");
          });
          ::close(fd);
        });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void BM_PushLarge(benchmark::State& state) {
  World& w = world();
  auto c = w.client();
  // The file is cut to zero by each open, so its storage is reused as the bare copy's sink is.
  for (auto _ : state) must(c->Push(w.localLarge, "/pushed.bin"), "push");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void BM_BarePushLarge(benchmark::State& state) {
  World& w = world();
  // Kept outside the loop because clear() leaves the capacity alone: only the first pass pays for
  // growing to 256 MiB, and later ones reuse the storage.
  Bytes sinkData;
  for (auto _ : state)
    bareCopy(
        [&](Stream& out) {
          int fd = ::open(w.localLarge.c_str(), O_RDONLY | O_CLOEXEC);
          std::vector<uint8_t> buf(kChunk);
          for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            must(out.write(ByteView(buf.data(), size_t(n))), "bare write");
          }
          ::close(fd);
        },
        [&](Stream& in) {
          sinkData.clear();
          readChunks(in, [&](const uint8_t* p, size_t n) { sinkData.insert(sinkData.end(), p, p + n); });
        });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

// Small files ----------------------------------------------------------------------------------------

constexpr int kSmallCount = kDirs * kFilesPerDir;

void BM_PullSmall(benchmark::State& state) {
  World& w = world();
  auto c = w.client();
  for (auto _ : state) {
    state.PauseTiming();
    // With the old tree gone, every pass also pays for making its 100 folders, as the bare copy
    // does.
    fsys::remove_all(w.tmp / "pulled-small");
    state.ResumeTiming();
    must(c->Pull("/small", w.tmp / "pulled-small"), "pull tree");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

void BM_BarePullSmall(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove_all(w.tmp / "bare-small");
    state.ResumeTiming();
    bareCopy(
        [&](Stream& out) {
          // The stream carries no names or lengths, just 10,000 * 1024 = 10,240,000 bytes. The
          // reader cuts it up by kSmallSize, so the count here and the two loops below must agree.
          for (int i = 0; i < kSmallCount; i++) must(out.write(w.small), "bare write");
        },
        [&](Stream& in) {
          std::string root = w.tmp / "bare-small";
          std::vector<uint8_t> buf(kSmallSize);
          for (int d = 0; d < kDirs; d++) {
            fsys::create_directories(root + "/d" + std::to_string(d));
            for (int f = 0; f < kFilesPerDir; f++) {
              // Needs exactly one file's worth of bytes, as a plain read could stop partway and
              // shift every later file.
              readFullOrDie(in, buf.data(), buf.size());
              writeFileFd(root + "/" + smallName(d, f), buf.data(), buf.size());
            }
          }
        });
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

void BM_PushSmall(benchmark::State& state) {
  World& w = world();
  auto c = w.client();
  for (auto _ : state) {
    // The result of the removal is ignored because there is no tree to remove before the very
    // first pass.
    state.PauseTiming();
    (void)c->RemoveAll("/pushed-small");
    state.ResumeTiming();
    must(c->Push(w.localSmall, "/pushed-small"), "push tree");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

void BM_BarePushSmall(benchmark::State& state) {
  World& w = world();
  // The received files are appended to one buffer with no boundaries, so this baseline covers
  // opening and reading 10,000 files and moving their bytes, not storing them by name.
  Bytes sinkData;
  for (auto _ : state)
    bareCopy(
        [&](Stream& out) {
          std::vector<uint8_t> buf(kSmallSize);
          for (int d = 0; d < kDirs; d++)
            for (int f = 0; f < kFilesPerDir; f++) {
              std::string p = w.localSmall + "/" + smallName(d, f);
              int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
              ssize_t n = ::read(fd, buf.data(), buf.size());
              ::close(fd);
              must(out.write(ByteView(buf.data(), size_t(n))), "bare write");
            }
        },
        [&](Stream& in) {
          sinkData.clear();
          readChunks(in, [&](const uint8_t* p, size_t n) { sinkData.insert(sinkData.end(), p, p + n); });
        });
  state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

// Wall time is used because the copying is shared between threads, and the main thread's CPU time
// would miss part of it. The unit must stay milliseconds: RatioReporter divides by 1000 to get
// seconds.
BENCHMARK(BM_BarePullLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PullLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BarePushLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PushLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BarePullSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PullSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BarePushSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PushSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Keeps each run's real time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The library adds its settings to the name after a slash, so
      // "BM_PullLarge/min_time:2.000/real_time" is stored as "BM_PullLarge". A name without a
      // slash is kept whole, and a later run with the same key replaces the earlier one.
      std::string name = r.benchmark_name();
      seconds[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
    }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  std::printf("\nfile service / bare socket-pair copy (higher is better; goal: large >= 0.80):\n");
  for (const char* name : {"PullLarge", "PushLarge", "PullSmall", "PushSmall"}) {
    std::string svc = std::string("BM_") + name, bare = std::string("BM_Bare") + name;
    // A filter may have left out either half of a pair. Both are looked up with count first, since
    // s[...] would add a zero for a missing name and spoil the division.
    if (!s.count(svc) || !s.count(bare)) continue;
    // Bare time over service time: 0.20 s against 0.25 s prints 0.80.
    std::printf("  %-10s %.2f", name, s[bare] / s[svc]);
    // One iteration is the whole tree, so 4 s per iteration means 10,000 / 4 = 2500 files/s.
    if (std::string(name).find("Small") != std::string::npos)
      std::printf("   (%.0f files/s; goal >= 2000)", kSmallCount / s[svc]);
    std::printf("\n");
  }
  return 0;
}
