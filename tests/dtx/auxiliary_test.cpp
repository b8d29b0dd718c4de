#include <gtest/gtest.h>

#include "dtx/auxiliary.h"
#include "dtx/message.h"

namespace tovrax::dtx {
namespace {

TEST(DtxAuxiliaryTest, Serialises) {
  DtxAuxiliary none;
  EXPECT_TRUE(none.ToBytes().value().empty());
  EXPECT_EQ(none.String(), "[]");

  DtxAuxiliary seven;
  seven.AddInt32(7);
  EXPECT_EQ(seven.ToBytes().value(), (Bytes{0x0A, 0, 0, 0, 0x03, 0, 0, 0, 0x07, 0, 0, 0}));
  EXPECT_EQ(seven.String(), "[]");  // only decoded entries are shown

  DtxAuxiliary empty;
  empty.AddBytes({});
  EXPECT_EQ(empty.ToBytes().value(), (Bytes{0x0A, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}));

  // An empty list puts no auxiliary section into the message.
  Bytes m = encodeDtxMessage(1, 0, 1, false, 2, {}, none).value();
  EXPECT_EQ(m.size(), 48u);
}

TEST(DtxAuxiliaryTest, EntriesThatCannotBeWritten) {
  DtxAuxiliary badKey;
  badKey.entries.push_back({3, DtxValue(uint32_t{1}), 3, DtxValue(uint32_t{1})});
  DtxAuxiliary badType;
  badType.entries.push_back({10, {}, 6, DtxValue(uint64_t{1})});
  DtxAuxiliary mismatched;
  mismatched.entries.push_back({10, {}, 2, DtxValue(uint32_t{1})});
  for (auto* a : {&badKey, &badType, &mismatched}) {
    EXPECT_FALSE(a->ToBytes());
    EXPECT_FALSE(encodeDtxMessage(1, 0, 1, false, 2, {}, *a));
  }
  DtxAuxiliary refused;
  EXPECT_FALSE(refused.AddNsKeyedArchivedObject(DtxValue(int8_t{1})));
  EXPECT_TRUE(refused.entries.empty());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DtxAuxiliaryTest, Decodes) {
  Bytes key = {0x0A, 0, 0, 0};
  Bytes text = cat({key, Bytes{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}});
  Bytes i32 = cat({key, Bytes{3, 0, 0, 0, 9, 0, 0, 0}});
  Bytes i64 = cat({key, Bytes{6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80}});
  Bytes bytes = cat({key, Bytes{2, 0, 0, 0, 2, 0, 0, 0, 0xBE, 0xEF}});
  Bytes type5 = cat({key, Bytes{5, 0, 0, 0, 0, 0, 0, 0}});
  Bytes hugeLen = cat({key, Bytes{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}});
  struct Case {
    const char* name;
    Bytes in;
    size_t entries;
  };
  std::vector<Case> cases = {
      {"text", text, 1},
      {"64-bit value", i64, 1},
      {"type 5 ends the list", cat({i32, type5, i32}), 1},
      {"key without a value", cat({i32, key}), 1},
      {"length beyond the bytes", cat({i32, hugeLen}), 1},
      {"three kinds", cat({i32, bytes, text}), 3},
      {"trailing bytes", cat({i32, Bytes{1, 2}}), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtxAuxiliary a = decodeDtxAuxiliary(c.in);
    EXPECT_EQ(a.entries.size(), c.entries);
    EXPECT_EQ(a.GetArguments().size(), c.entries);
    EXPECT_EQ(a.types.size(), c.entries);
  }
  EXPECT_EQ(*decodeDtxAuxiliary(text).GetArguments()[0].asString(), "abc");
  EXPECT_EQ(*decodeDtxAuxiliary(i64).GetArguments()[0].get<uint64_t>(), 0x8000000000000001ull);
  EXPECT_EQ(decodeDtxAuxiliary(cat({i32, bytes})).String(), "[int32(9)bytes(beef)]");
}

TEST(DtxAuxiliaryTest, PartDecodingConsumesNothingOnError) {
  for (Bytes in : {Bytes{1, 0}, Bytes{2, 0, 0, 0, 5, 0}, Bytes{3, 0, 0, 0}, Bytes{6, 0, 0, 0, 1, 2, 3, 4},
                   Bytes{7, 0, 0, 0}}) {
    EXPECT_FALSE(decodeDtxAuxiliaryEntry(in));
  }
  auto e = decodeDtxAuxiliaryEntry(Bytes{10, 0, 0, 0, 0xAA}).value();
  EXPECT_EQ(e.type, 10u);
  EXPECT_TRUE(e.value.empty());
  EXPECT_EQ(e.rest.size(), 1u);
}

}  // namespace
}  // namespace tovrax::dtx
