// Property-list codec speed: decoding and encoding one 50,000-entry dictionary (strings, integers,
// reals, dates, data and nested arrays) in the binary and XML forms, against Python's plistlib on
// the same documents in the same run.
//
//   bench_plist [--benchmark_filter=...]
// prints Google Benchmark's table, then one line per operation: plistlib seconds / ours (higher is
// better). python3 is run with an argument vector; without it only our figures are printed.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "plist/plist.h"

namespace {

using namespace tovrax;
using namespace tovrax::plist;
namespace fsys = std::filesystem;

constexpr int kEntries = 50000;

// Builds the same tree on each call: the kind of value cycles with i % 6, and keys[i] pairs with
// values[i], so the two vectors must grow together. Zero-padding to six digits keeps the keys
// unique and already in sorted order.
ValuePtr buildDocument() {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (int i = 0; i < kEntries; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "entry-%06d", i);
    keys.emplace_back(key);
    switch (i % 6) {
      case 0: values.push_back(Value::string("value text " + std::to_string(i * 7919))); break;
      // The cast widens before multiplying, because i * 104729 leaves the 32-bit range. Values run
      // from -1999895271 at i = 1 to 3236345271 at i = 49999, covering negative numbers and ones
      // beyond 32 bits.
      case 1: values.push_back(Value::integer(static_cast<int64_t>(i) * 104729 - 2000000000LL)); break;
      case 2: values.push_back(Value::real(i * 0.37 + 0.001)); break;
      case 3: values.push_back(Value::date(Date::fromUnix(1600000000 + i * 61))); break;
      case 4: {
        Bytes b(32);
        // The cast keeps the low eight bits: for i = 10 the first byte is 310 mod 256 = 54.
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
        values.push_back(Value::data(std::move(b)));
        break;
      }
      default:
        // For i = 5 this gives [5, "item 5", [false, 2.5]].
        values.push_back(Value::array({i, "item " + std::to_string(i), Value::array({i % 2 == 0, i * 0.5})}));
    }
  }
  return Value::dict(std::move(keys), std::move(values));
}

// Exits on failure, since the decode benchmarks and the plistlib files both need these bytes.
Bytes encodeOrDie(const ValuePtr& tree, PlistFormat f) {
  auto r = EncodePlistBytes(tree, f, f == PlistFormat::Xml ? "\t" : "");
  if (!r) {
    std::fprintf(stderr, "bench_plist: encode: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

const ValuePtr& document() {
  static const ValuePtr doc = buildDocument();
  return doc;
}
// The first call encodes both forms, whichever is asked for, and builds the tree through
// document(). Later calls return the same stored bytes, so references to them stay valid for the
// whole run.
const Bytes& encoded(PlistFormat f) {
  static const Bytes bin = encodeOrDie(document(), PlistFormat::Binary);
  static const Bytes xml = encodeOrDie(document(), PlistFormat::Xml);
  return f == PlistFormat::Xml ? xml : bin;
}

void BM_Decode(benchmark::State& state, PlistFormat f) {
  const Bytes& doc = encoded(f);
  for (auto _ : state) {
    // Declared inside the loop, so its destruction is timed along with the decoding.
    ValuePtr out;
    auto [format, st] = DecodePlistBytes(doc, out);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_Encode(benchmark::State& state, PlistFormat f) {
  const ValuePtr& tree = document();
  for (auto _ : state) {
    // Uses the same indent as encodeOrDie, so the timed work matches the document handed to
    // plistlib.
    auto r = EncodePlistBytes(tree, f, f == PlistFormat::Xml ? "\t" : "");
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// The registered name is "BM_Decode/binary". main rebuilds these names to look up the results, and
// a mismatch silently drops the ratio line.
BENCHMARK_CAPTURE(BM_Decode, binary, PlistFormat::Binary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, binary, PlistFormat::Binary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, xml, PlistFormat::Xml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, xml, PlistFormat::Xml)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's seconds per iteration for the ratio lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The accumulated time covers all iterations of a run: 1.2 s over 40 iterations is stored as
    // 0.03. Failed runs are left out, and a later run of the same name replaces the earlier one.
    for (const Run& r : runs)
      if (r.iterations > 0 && !r.error_occurred)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
  }
  std::map<std::string, double> seconds;
};

std::string findPython() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  // The <= lets an empty last entry be tried too. An empty entry yields plain "python3", which is
  // looked up in the current directory.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fsys::path cand = fsys::path(p.substr(start, end - start)) / "python3";
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    start = end + 1;
  }
  return "";
}

// Best of three plistlib loads and dumps of one file; prints "decode_seconds encode_seconds".
const char* kPlistlibTimer = R"(
import plistlib, sys, time
data = open(sys.argv[1], "rb").read()
fmt = plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML
dec = enc = float("inf")
for _ in range(3):
    t = time.perf_counter(); v = plistlib.loads(data); dec = min(dec, time.perf_counter() - t)
for _ in range(3):
    t = time.perf_counter(); plistlib.dumps(v, fmt=fmt, sort_keys=True); enc = min(enc, time.perf_counter() - t)
print(dec, enc)
)";

// Runs python3 with argv and returns its standard output.
std::string runPython(const std::string& python, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  std::vector<std::string> argv = {python};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv, which must not change before execv; the list
  // has to end in a null pointer.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(python.c_str(), cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so read reports the end once the child's copies are
  // closed. Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed execv exits with 127 and so also gives an empty string, which main reports as a
  // plistlib failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever remains for the next check is
  // unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  encoded(PlistFormat::Binary);  // build outside the timings
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::string python = findPython();
  if (python.empty()) {
    std::printf("python3 not found: no plistlib baseline\n");
    return 0;
  }
  // mkdtemp writes the final name into this array, so it must be modifiable.
  char tmpl[] = "/tmp/tovrax-bench-plist-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fsys::path dir = tmpl;
  std::printf("\n%-8s %-7s %12s %12s %8s  (%d entries)\n", "form", "op", "plistlib ms", "tovrax ms", "ratio", kEntries);
  // The name serves as file name, script argument and benchmark name suffix, so the three must
  // agree.
  for (auto [name, f] : {std::pair{"binary", PlistFormat::Binary}, std::pair{"xml", PlistFormat::Xml}}) {
    fsys::path file = dir / (std::string(name) + ".plist");
    const Bytes& doc = encoded(f);
    // The temporary stream is closed at the end of this statement, before python3 opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(doc.data()),
                                                static_cast<std::streamsize>(doc.size()));
    // With -c, sys.argv[0] is "-c", so the script finds the file at index 1 and the form at index
    // 2.
    std::string out = runPython(python, {"-c", kPlistlibTimer, file.string(), name});
    double pyDec = 0, pyEnc = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &pyDec, &pyEnc) != 2) {
      std::printf("%-8s plistlib failed on our document\n", name);
      continue;
    }
    for (auto [op, py] : {std::pair{"decode", pyDec}, std::pair{"encode", pyEnc}}) {
      std::string key = std::string(op == std::string("decode") ? "BM_Decode/" : "BM_Encode/") + name;
      auto it = collector.seconds.find(key);
      // A benchmark excluded by the filter or ended by an error has no entry, and its line is
      // omitted.
      if (it == collector.seconds.end()) continue;
      // Both times are in seconds: 0.120 for plistlib against 0.030 here prints 120.00, 30.00 and
      // 4.0x.
      std::printf("%-8s %-7s %12.2f %12.2f %7.1fx\n", name, op, py * 1e3, it->second * 1e3, py / it->second);
    }
  }
  fsys::remove_all(dir);
  return 0;
}
