// Writes the sample phone's backup record and its extracted tree:
//   sampletree --out DIR [--udid U] [--scale BYTES] [--seed N] [--record NAME] [--zstd-dict FILE]
// (--zstd-dict also writes the dictionary the sample WeChat frames need, for the program's resources)
// prints the record folder and the tree folder, one per line.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"
#include "tests/fakes/sampletree/wechat.h"
#include "base/files.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sampletree --out DIR [--udid U] [--scale BYTES] [--seed N] [--record NAME] [--zstd-dict FILE]\n");
  return 2;
}

template <class T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrax::sampletree;
  Options options;
  std::string out, record(kSampleRecordName), dict;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view v = argv[++i];
    if (a == "--out") out = v;
    else if (a == "--udid") options.udid = v;
    else if (a == "--record") record = v;
    else if (a == "--zstd-dict") dict = v;
    else if (a == "--scale") { if (!number(v, options.scaleBytes)) return usage(); }
    else if (a == "--seed") { if (!number(v, options.seed)) return usage(); }
    else return usage();
  }
  if (out.empty() || record.empty() || record.find('/') != std::string::npos ||
      options.udid.find('/') != std::string::npos || options.udid == "." || options.udid == "..")
    return usage();
  Phone phone = buildPhone(options);
  auto path = writeRecord(phone, out, record);
  if (!path) {
    std::fprintf(stderr, "sampletree: %s\n", path.error().text().c_str());
    return 1;
  }
  std::string tree = path->string() + "_unback";
  if (auto st = writeUnbackTree(phone, tree); !st) {
    std::fprintf(stderr, "sampletree: %s\n", st.error().text().c_str());
    return 1;
  }
  if (!dict.empty())
    if (auto st = tovrax::writeFileAtomic(dict, wechat::zstdDictionary()); !st) {
      std::fprintf(stderr, "sampletree: %s\n", st.error().text().c_str());
      return 1;
    }
  std::printf("%s\n%s\n", path->c_str(), tree.c_str());
  return 0;
}
