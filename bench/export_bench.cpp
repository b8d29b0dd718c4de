// Export writer speed, each as a ratio against a baseline in the same run:
//   XLSX  a workbook of 100,000 rows x 8 text cells, against openpyxl's write-only mode writing the
//         same cells (Debian's /usr/bin/python3; the time of its row loop and save only)
//   CSV   writeCSV of the same table, against writing the bytes it produces with the same atomic
//         file write (so the ratio is what building the text costs on top of the write)
//
//   bench_export [rows]
// prints seconds (XLSX: best of three runs; CSV: medians of back-to-back pairs) and the ratios:
// baseline / ours, higher is better.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench_check.h"
#include "export/table_file.h"
#include "export/xlsx.h"

namespace {

using namespace tovrax;
using namespace tovrax::exporter;
using bench::bestOf3;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 8;

// The cells both writers get: the Python side builds them by the same rule.
std::string cellText(int r, int c) {
  switch (c) {
    case 0: return std::to_string(1767268800 + r * 61);
    case 1: return "contact " + std::to_string(r % 997);
    case 2: return "消息内容 " + std::to_string(r);
    case 3: return r % 5 == 0 ? "" : "+1 555 01" + std::to_string(r % 100);
    case 4: return "a \"quoted\", text & <tag> " + std::to_string(r * 7);
    case 5: return std::to_string(r % 2);
    case 6: return "https://example.com/item/" + std::to_string(r);
    default: return "note " + std::to_string(r % 13);
  }
}

template <class F>
double timeOnce(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// openpyxl's seconds for the same sheet, or a negative number when it cannot run.
double openpyxlSeconds(const fs::path& out, int rows) {
  static const char* script = R"py(
import sys, time
from openpyxl import Workbook
rows, out = int(sys.argv[1]), sys.argv[2]
def cell(r, c):
    return [str(1767268800 + r * 61), "contact %d" % (r % 997), "消息内容 %d" % r,
            "" if r % 5 == 0 else "+1 555 01%d" % (r % 100), 'a "quoted", text & <tag> %d' % (r * 7),
            str(r % 2), "https://example.com/item/%d" % r, "note %d" % (r % 13)][c]
data = [[cell(r, c) for c in range(8)] for r in range(rows)]
best = 1e9
for _ in range(3):
    t0 = time.perf_counter()
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("bench")
    ws.append(["c%d" % c for c in range(8)])
    for row in data:
        ws.append(row)
    wb.save(out)
    best = min(best, time.perf_counter() - t0)
print(best)
)py";
  fs::path py = out;
  py += ".py";
  fs::path result = out;
  result += ".txt";
  if (!writeFileAtomic(py, std::string_view(script))) return -1;
  std::string cmd = "/usr/bin/python3 '" + py.string() + "' " + std::to_string(rows) + " '" + out.string() + "' > '" +
                    result.string() + "'";
  if (std::system(cmd.c_str()) != 0) return -1;
  auto text = readTextFile(result, 100);
  return text ? std::atof(text->c_str()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string dir = "/tmp/tovrax-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  std::vector<std::string> header;
  for (int c = 0; c < kColumns; c++) header.push_back("c" + std::to_string(c));
  TableRows table(rows);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < kColumns; c++) table[r].push_back(cellText(r, c));

  XlsxSheet sheet{.Name = "bench", .Header = header, .Rows = table};
  fs::path xlsx = fs::path(dir) / "ours.xlsx";
  double ours = bestOf3([&] {
    if (!writeXLSX(xlsx, {sheet})) std::exit(1);
  });
  double theirs = openpyxlSeconds(fs::path(dir) / "openpyxl.xlsx", rows);
  std::printf("xlsx %d x %d: ours %.3f s, openpyxl write-only %.3f s, ratio %.2f (goal >= 5)\n", rows, kColumns, ours,
              theirs, theirs > 0 ? theirs / ours : 0.0);

  fs::path csv = fs::path(dir) / "ours.csv";
  std::string bytes = encodeCSV(header, table);
  // One shot takes some 40 ms, mostly the file's sync, which a shared disk makes noisy: pairs run
  // back to back in alternating order, so both sides see the same moment of the machine, and the
  // figure is the median of the pairs' ratios.
  constexpr int kPairs = 15;
  std::vector<double> oursTimes, writeTimes, ratios, encodeTimes;
  auto runOurs = [&] {
    return timeOnce([&] {
      if (writeCSV(csv.string(), header, table).status != 0) std::exit(1);
    });
  };
  auto runWrite = [&] {
    return timeOnce([&] {
      if (!writeFileAtomic(fs::path(dir) / "raw.csv", bytes, 0644)) std::exit(1);
    });
  };
  for (int i = 0; i < kPairs; i++) {
    double o, w;
    if (i % 2) {
      o = runOurs();
      w = runWrite();
    } else {
      w = runWrite();
      o = runOurs();
    }
    oursTimes.push_back(o);
    writeTimes.push_back(w);
    ratios.push_back(w / o);
    encodeTimes.push_back(timeOnce([&] {
      if (encodeCSV(header, table).size() != bytes.size()) std::exit(1);
    }));
  }
  std::printf("csv  encoding alone %.3f s (median of %d)\n", median(encodeTimes), kPairs);
  std::printf("csv  %d x %d (%.1f MB), medians of %d pairs: ours %.3f s, same bytes by the same write %.3f s, "
              "ratio %.2f (goal >= 0.7)\n",
              rows, kColumns, bytes.size() / 1e6, kPairs, median(oursTimes), median(writeTimes), median(ratios));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
