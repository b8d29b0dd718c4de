// Re-opening a dropped monitor recording: our two-pass streaming reader on a record file of
// 1,000,000 records against nlohmann::json::parse of the same file, in the same run, and the peak
// memory of each, measured in a child process of its own.
//
//   bench_monitor [--benchmark_filter=...]
// prints Google Benchmark's table, then "nlohmann seconds / ours" (higher is better) and the two
// peak resident sizes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "monitor/dropped.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 1000000;

// A recording as the listeners write it: 40% system samples with a few processes, the rest GPU,
// network and energy samples.
const char* overridePath = nullptr;  // a child reads the parent's file

const fs::path& recordFile() {
  static fs::path path = [] {
    if (overridePath) return fs::path(overridePath);
    fs::path p = fs::temp_directory_path() / ("tovrax-bench-record-" + std::to_string(::getpid()) + ".json");
    std::ofstream out(p, std::ios::binary);
    out << "{\"cpuCount\":6\n,\"shownItems\":[\"cpu\",\"memory\",\"gpu\",\"network\",\"energy\"]\n";
    const char* kinds[] = {"system", "gpu", "network", "energy"};
    const int counts[] = {kRecords * 4 / 10, kRecords * 2 / 10, kRecords * 2 / 10, kRecords * 2 / 10};
    for (int k = 0; k < 4; ++k) {
      out << ",\"" << kinds[k] << "\":[";
      for (int i = 0; i < counts[k]; ++i) {
        if (i) out << ',';
        long t = 1700000000L + i;
        switch (k) {
          case 0:
            out << "{\"timestamp\":" << t << ",\"sysCPUInfo\":{\"timeStamp\":" << t << ",\"type\":\"sys_cpu\",\"totalLoad\":"
                << (i % 97) * 1.01 << ",\"UserLoad\":3.5,\"SystemLoad\":1.25,\"NiceLoad\":0,\"PerCPU\":[12.5,7.25,3,1]}"
                << ",\"sysMemInfo\":{\"timeStamp\":" << t << ",\"physMemSize\":6442450944,\"freeMemory\":" << 1000000 + i
                << ",\"usedMemory\":4294967296},\"processes\":[{\"pid\":1,\"cpuUsage\":0.5},{\"pid\":" << 200 + i % 7
                << ",\"cpuUsage\":12.25,\"physFootprint\":104857600},{\"pid\":321,\"physFootprint\":5242880}]}";
            break;
          case 1:
            out << "{\"timestamp\":" << t << ",\"DeviceUtilization\":" << i % 100 << ",\"TilerUtilization\":" << i % 50
                << ",\"RendererUtilization\":" << i % 70 << ",\"FPS\":" << 60 - i % 3 << "}";
            break;
          case 2:
            out << "{\"Update\":{\"rxPackets\":" << i * 3 << ",\"rxBytes\":" << i * 3600L << ",\"txPackets\":" << i * 2
                << ",\"txBytes\":" << i * 620L << ",\"connectionSerial\":" << i % 5 << ",\"timestamp\":" << t << "}}";
            break;
          default:
            out << "{\"timestamp\":" << t << ",\"energy\":{\"" << 200 + i % 7 << "\":{\"energy.cost\":" << (i % 13) * 0.75
                << ",\"energy.cpu.cost\":1.5}}}";
        }
      }
      out << ']';
    }
    out << '}';
    return p;
  }();
  return path;
}

void readOurs() {
  auto view = tovrax::monitor::readDroppedMonitorFile(recordFile().string(), {203});
  if (!view) {
    std::fprintf(stderr, "bench_monitor: %s\n", view.error().text().c_str());
    std::exit(1);
  }
  benchmark::DoNotOptimize(view->stats.keptPoints.size());
}

void readNlohmann() {
  std::ifstream in(recordFile(), std::ios::binary);
  auto doc = nlohmann::json::parse(in);
  benchmark::DoNotOptimize(doc.size());
}

void BM_ReadDroppedMonitorFile(benchmark::State& state) {
  for (auto _ : state) readOurs();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(recordFile())));
}
BENCHMARK(BM_ReadDroppedMonitorFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) readNlohmann();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(recordFile())));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(3);

// Seconds and peak resident size (KiB) of one read by a fresh process (this program started again
// with --read), so that nothing this process allocated counts.
std::pair<double, long> inChild(const char* which) {
  std::string path = recordFile().string();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "bench_monitor", "--read", which, path.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_monitor: the %s child failed\n", which);
    std::exit(1);
  }
  return {s, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read") {
    overridePath = argv[3];
    std::string(argv[2]) == "ours" ? readOurs() : readNlohmann();
    return 0;
  }
  recordFile();
  auto [oursS, oursKiB] = inChild("ours");
  auto [refS, refKiB] = inChild("nlohmann");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("file: %.1f MiB, %d records\n", double(fs::file_size(recordFile())) / 1048576.0, kRecords);
  std::printf("readDroppedMonitorFile vs nlohmann::json::parse: %.2fx (%.3f s / %.3f s in the child runs)\n",
              refS / oursS, refS, oursS);
  std::printf("peak resident: ours %.1f MiB, nlohmann %.1f MiB\n", oursKiB / 1024.0, refKiB / 1024.0);
  fs::remove(recordFile());
  benchmark::Shutdown();
  return 0;
}
