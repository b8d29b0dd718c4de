// Foundation speed, each against a baseline in the same run:
//   - FdStream moving 64 MiB over a Unix socket pair, against plain read()/write() on a socket pair;
//   - JSON of 10,000 records through the record descriptors, against building and reading the same
//     nlohmann objects by hand.
//
//   bench_base [--benchmark_filter=...]
// prints Google Benchmark's table, then one line per pair: baseline time / ours (1.0 = as fast).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/stream.h"

namespace {

using namespace tovrax;

// 64 MiB is exactly 1024 chunks of 64 KiB, so the FdStream writer, which counts in whole chunks,
// stops right at the total.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 64u << 10;

// The baseline for pumpFdStream. Both make the socket pair, start the thread and join it inside
// the timed loop, so that cost falls on each side alike and a change to one belongs in the other.
void pumpRaw(benchmark::State& state) {
  for (auto _ : state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) state.SkipWithError("socketpair");
    std::thread writer([fd = sv[0]] {
      std::vector<char> buf(kChunk, 'x');
      for (size_t sent = 0; sent < kTotal;) {
        ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    std::vector<char> buf(kChunk);
    size_t got = 0;
    // Reads until 0, which comes once the writer has closed its end; that close is what ends the
    // loop.
    for (ssize_t n; (n = ::read(sv[1], buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    writer.join();
    ::close(sv[1]);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void pumpFdStream(benchmark::State& state) {
  for (auto _ : state) {
    auto [a, b] = socketPair().value();
    // The thread borrows `a` by reference, so the join below must come before the pass ends and
    // the pair is destroyed.
    std::thread writer([&a = a] {
      Bytes buf(kChunk, 'x');
      // A successful write counts as a full chunk, whereas the raw version adds up the byte counts
      // that write() returns.
      for (size_t sent = 0; sent < kTotal; sent += kChunk)
        if (!a->write(buf)) break;
      a->close();
    });
    Bytes buf(kChunk);
    size_t got = 0;
    for (;;) {
      auto n = b->read(buf);
      // An error and the end of the stream both stop the reading.
      if (!n || *n == 0) break;
      got += *n;
    }
    writer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

struct App {
  std::string bundleId;
  std::string name;
  std::string version;
  int64_t size = 0;
  bool removable = false;
  std::vector<std::string> tags;
  // The .json names are the keys jsonByHand spells out, and the two omitEmpty fields are the ones
  // it skips when empty. Change them together, or the two benchmarks no longer do the same work.
  static constexpr auto fields() {
    return std::tuple{rec::field("CFBundleIdentifier", &App::bundleId, {.json = "bundleId"}),
                      rec::field("CFBundleDisplayName", &App::name, {.json = "name"}),
                      rec::field("CFBundleShortVersionString", &App::version, {.json = "version", .omitEmpty = true}),
                      rec::field("StaticDiskUsage", &App::size, {.json = "size"}),
                      rec::field("IsRemovable", &App::removable, {.json = "removable"}),
                      rec::field("Tags", &App::tags, {.json = "tags", .omitEmpty = true})};
  }
};

// The same records on every call. Record 7 gets version "7.0", size 7 * 4096 = 28672 and removable
// true, as 7 % 3 is 1. Version and tags are never empty, so the optional fields are present in
// every record.
std::vector<App> apps() {
  std::vector<App> v(10000);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i].bundleId = "com.example.app" + std::to_string(i);
    v[i].name = "App " + std::to_string(i);
    v[i].version = std::to_string(i % 20) + ".0";
    v[i].size = static_cast<int64_t>(i) * 4096;
    v[i].removable = i % 3 != 0;
    v[i].tags = {"a", "b"};
  }
  return v;
}

// One pass builds the Json tree and reads it back into App values, with no JSON text in between.
// The records are made before the loop and are not timed.
void jsonByHand(benchmark::State& state) {
  auto v = apps();
  for (auto _ : state) {
    Json arr = Json::array();
    for (const App& a : v) {
      Json o = Json::object();
      o["bundleId"] = a.bundleId;
      o["name"] = a.name;
      if (!a.version.empty()) o["version"] = a.version;
      o["size"] = a.size;
      o["removable"] = a.removable;
      if (!a.tags.empty()) o["tags"] = a.tags;
      arr.push_back(std::move(o));
    }
    std::vector<App> back;
    for (const Json& o : arr) {
      App a;
      a.bundleId = o.at("bundleId").get<std::string>();
      a.name = o.at("name").get<std::string>();
      // Optional keys are tested first because at() throws when a key is missing.
      if (o.contains("version")) a.version = o.at("version").get<std::string>();
      a.size = o.at("size").get<int64_t>();
      a.removable = o.at("removable").get<bool>();
      if (o.contains("tags")) a.tags = o.at("tags").get<std::vector<std::string>>();
      back.push_back(std::move(a));
    }
    benchmark::DoNotOptimize(back);
  }
}

void jsonByRecord(benchmark::State& state) {
  auto v = apps();
  for (auto _ : state) {
    Json arr = json::encode(v);
    auto back = json::decode<std::vector<App>>(arr);
    benchmark::DoNotOptimize(back);
  }
}

// The two stream runs use wall time as their work is split over two threads. This also adds
// "/real_time" to their names, which Finalize relies on.
BENCHMARK(pumpRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pumpFdStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(jsonByHand)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonByRecord)->Unit(benchmark::kMillisecond);

// Collects each run's time so the ratios can be printed after the table.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These must match the registered names in full, suffix included. Adding a setting such as
    // MinTime would change a name, and its ratio line would silently vanish.
    ratio("stream: raw socket / FdStream", "pumpRaw/real_time", "pumpFdStream/real_time");
    ratio("json: by hand / by record", "jsonByHand", "jsonByRecord");
  }

 private:
  void ratio(const char* label, const std::string& base, const std::string& ours) {
    // Skips a pair when a filter left out either side, and avoids dividing by zero. The unit
    // cancels out, so it only has to be the same within a pair: 20 ms against 25 ms gives 0.80.
    if (!times_.count(base) || !times_.count(ours) || times_[ours] <= 0) return;
    std::printf("%s = %.2f\n", label, times_[base] / times_[ours]);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
