// Voice messages: 200 one-second SILK tones (encoded for the run by tools/silkworker) converted to
// WAV. In one run it times
//   first:  the 200 conversions with an empty cache (the long-lived worker decodes each),
//   cached: the same 200 again, answered from the cache files,
//   fresh:  the 200 decoded by a node process started for each file,
//   worker: the 200 decoded by the long-lived worker without the cache,
// and prints the ratios first / cached (goal >= 20) and fresh / worker (goal >= 5).
//
//   bench_voice [files]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/datadirs.h"
#include "app/settings.h"
#include "bench/bench_check.h"
#include "base/files.h"
#include "extractors/voice/silk_worker.h"
#include "extractors/voice/voice.h"
#include "fakes/device/temp_dir.h"
#include "tables/tables.h"

namespace {

using namespace tovrax;
using namespace tovrax::extractors::voice;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double timed(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  bench::must(tables::initAll(tables::defaultResourceDir()), "tables");
  fakes::TempDir dir;
  fs::path silkDir = fs::path(TOVRAX_SOURCE_DIR) / "tools/silkworker";
  fs::path tones = fs::path(dir.path()) / "tones";
  std::string cmd = "cd '" + silkDir.string() + "' && node encode-tone.mjs --files '" + tones.string() + "' " +
                    std::to_string(n);
  if (std::system(cmd.c_str()) != 0) bench::die("encoding the tones (is tools/silkworker installed?)");
  std::vector<Bytes> inputs;
  for (int i = 0; i < n; i++)
    inputs.push_back(bench::must(readFile(tones / ("tone-" + std::to_string(i) + ".silk"), 1 << 20), "tone"));

  app::settings().set(app::kDataDirKey, (fs::path(dir.path()) / "data").string());
  SilkWorkerOptions options{.node = "node", .script = silkDir / "worker.mjs"};
  configureSilkWorker(options);
  // Start the worker outside the timings: every mode below pays its own decoding only.
  bench::must(sharedSilkWorker().decode(inputs[0]), "warm-up");

  size_t bytes = 0;
  double first = timed([&] {
    for (const auto& in : inputs) bytes += bench::must(convertSilkToWav(in), "first run").size();
  });
  double cached = timed([&] {
    for (const auto& in : inputs) bench::must(convertSilkToWav(in), "cached run");
  });
  double worker = timed([&] {
    for (const auto& in : inputs) bench::must(sharedSilkWorker().decode(in), "worker");
  });
  double fresh = timed([&] {
    for (const auto& in : inputs) bench::must(decodeWithFreshWorker(options, in), "process per file");
  });
  stopSharedSilkWorker();
  clearAudioCache();
  std::printf("files %d, WAV bytes %zu\n", n, bytes);
  std::printf("first run %.3f s, cached run %.4f s: ratio %.1f (goal >= 20)\n", first, cached, first / cached);
  std::printf("process per file %.3f s, long-lived worker %.3f s: ratio %.1f (goal >= 5)\n", fresh, worker,
              fresh / worker);
  return 0;
}
