// JSON text from the page or a remote service: parse; when it parses, write it and parse again (the
// trees must be equal), and decode it into a record of every supported kind (must fail cleanly).
#include <cstdlib>

#include "base/json.h"

using namespace tovrax;

namespace {
struct Inner {
  std::optional<uint16_t> port;
  std::map<std::string, std::vector<int8_t>> groups;
  static constexpr auto fields() {
    return std::tuple{rec::field("Port", &Inner::port), rec::field("Groups", &Inner::groups)};
  }
};
struct Sample {
  std::string name;
  uint8_t small = 0;
  int64_t size = 0;
  bool flag = false;
  float ratio = 0;
  Bytes data;
  SysTime when{};
  std::array<int, 2> pair{};
  std::map<int, std::string> byId;
  Inner inner;
  std::unique_ptr<Inner> more;
  Json raw;
  static constexpr auto fields() {
    return std::tuple{rec::field("name", &Sample::name), rec::field("small", &Sample::small),
                      rec::field("size", &Sample::size, {.jsonText = true}), rec::field("flag", &Sample::flag),
                      rec::field("ratio", &Sample::ratio), rec::field("data", &Sample::data),
                      rec::field("when", &Sample::when), rec::field("pair", &Sample::pair),
                      rec::field("byId", &Sample::byId), rec::field("inner", &Sample::inner, {.embed = true}),
                      rec::field("more", &Sample::more), rec::field("raw", &Sample::raw)};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = json::parse(asText(ByteView(data, size)));
  if (!j) return 0;
  auto again = json::parse(json::dumps(*j));
  if (!again || *again != *j) std::abort();
  Sample s;
  if (json::decodeInto(*j, s)) {
    auto back = json::decodeText<Sample>(json::encodeText(s));
    if (!back) std::abort();
  }
  return 0;
}
