/*
 * Checks how a record's declared fields become a flat key table, once for JSON and once for plist.
 * Outer embeds Inner and an optional Other whose key names clash on purpose, so the tests can see
 * which field each key ends up with. The same types then serve to walk the paths from an Outer to
 * its promoted fields, for encoding and for decoding. The last tests cover emptiness and type
 * names on their own.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrax {
namespace {

using rec::Form;

// Gives no options, so both forms use the names "A" and "X".
struct Inner {
  std::string a;
  int x = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("A", &Inner::a), rec::field("X", &Inner::x)};
  }
};

struct Other {
  int x = 0;
  std::string only;
  static constexpr auto fields() {
    // Only the JSON name is overridden; plist keeps "Only".
    return std::tuple{rec::field("X", &Other::x), rec::field("Only", &Other::only, {.json = "only"})};
  }
};

// Each option set drives one expectation below: "a" differs from "A" only in JSON, Hidden is in
// neither form, and PlistOnly is in plist alone.
struct Outer {
  std::string a;
  Inner inner;
  std::optional<Other> other;
  int hidden = 0;
  int plistOnly = 0;
  static constexpr auto fields() {
    return std::tuple{
        rec::field("A", &Outer::a, {.json = "a"}),
        rec::field("Inner", &Outer::inner, {.embed = true}),
        rec::field("Other", &Outer::other, {.plistOmitEmpty = true, .embed = true}),
        rec::field("Hidden", &Outer::hidden, {.json = "-", .plist = "-"}),
        rec::field("PlistOnly", &Outer::plistOnly, {.json = "-", .plistOmitEmpty = true}),
    };
  }
};

// Copies the keys into owned strings in leaf order, so a test can compare names and order at once.
std::vector<std::string> keysOf(const rec::Table& t) {
  std::vector<std::string> out;
  for (const auto& k : t.keysInLeafOrder()) out.emplace_back(k.key);
  return out;
}

TEST(Record, PromotionDepthThenLastDeclaredWins) {
  // JSON: "a" (direct) hides Inner.A ("A" is another key there); X comes from Inner and Other at
  // the same depth, so Other's (declared last) wins.
  const rec::Table& j = rec::table<Outer, Form::json>();
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"a", "A", "X", "only"}));
  // Depth counts from 1 for Outer's own fields, so a field of an embedded record has 2. find
  // returns a signed index with -1 for no match, hence the cast.
  EXPECT_EQ(j.keys[static_cast<size_t>(j.find("X"))].depth, 2u);
  // plist: the direct "A" wins over Inner's "A".
  const rec::Table& p = rec::table<Outer, Form::plist>();
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"A", "X", "Only", "PlistOnly"}));
  EXPECT_EQ(p.keys[static_cast<size_t>(p.find("A"))].depth, 1u);
  EXPECT_EQ(p.find("Hidden"), -1);
}

TEST(Record, FindPrefersExactThenFoldedCase) {
  const rec::Table& j = rec::table<Outer, Form::json>();
  EXPECT_EQ(j.keys[static_cast<size_t>(j.find("A"))].key, "A");
  EXPECT_EQ(j.keys[static_cast<size_t>(j.find("a"))].key, "a");
  // Folding case is opt-in: without the second argument "ONLY" matches nothing.
  EXPECT_EQ(j.find("ONLY"), -1);
  EXPECT_EQ(j.keys[static_cast<size_t>(j.find("ONLY", true))].key, "only");
}

TEST(Record, PathsReachPromotedFieldsAndHonourOmitMask) {
  Outer o;
  o.a = "direct";
  std::map<std::string, rec::Reach> reach;
  rec::forEachKey<Outer, Form::plist>([&](const rec::KeyInfo& k, const auto& path) {
    rec::Reach how;
    // The path reports through how whether the key has a value or is left out. Here o.other is
    // null and plistOnly is 0, and both carry the plist omit option.
    path.forEncoding(o, k.omitMask, how);
    reach[std::string(k.key)] = how;
  });
  EXPECT_EQ(reach["A"], rec::Reach::value);
  EXPECT_EQ(reach["X"], rec::Reach::omitted) << "null Other carries the omit option";
  EXPECT_EQ(reach["PlistOnly"], rec::Reach::omitted);

  rec::forEachKey<Outer, Form::json>([&](const rec::KeyInfo& k, const auto& path) {
    using T = typename std::decay_t<decltype(path)>::Type;
    // The callback is instantiated for each path type, and the constant condition keeps the
    // assignment to int fields.
    if constexpr (std::is_same_v<T, int>) {
      if (k.key == "X") path.forDecoding(o) = 7;
    }
  });
  ASSERT_TRUE(o.other.has_value()) << "decoding creates the embedded optional";
  EXPECT_EQ(o.other->x, 7);
  // The write went to Other's x, the winner for "X", and left Inner's hidden x alone.
  EXPECT_EQ(o.inner.x, 0);
}

TEST(Record, Emptiness) {
  EXPECT_TRUE(rec::isEmpty(false));
  EXPECT_TRUE(rec::isEmpty(0));
  EXPECT_TRUE(rec::isEmpty(0.0));
  EXPECT_FALSE(rec::isEmpty(std::nan("")));
  EXPECT_TRUE(rec::isEmpty(std::string()));
  EXPECT_TRUE(rec::isEmpty(std::vector<int>{}));
  EXPECT_TRUE(rec::isEmpty(std::map<std::string, int>{}));
  EXPECT_TRUE(rec::isEmpty(std::optional<int>{}));
  // An optional is judged by whether it holds something, not by what it holds, so a stored 0 is
  // not empty.
  EXPECT_FALSE(rec::isEmpty(std::optional<int>{0}));
  EXPECT_TRUE(rec::isEmpty(std::unique_ptr<int>{}));
  EXPECT_FALSE(rec::isEmpty(Inner{}));
  // An array counts as empty by its length, even when its elements are all zero.
  EXPECT_FALSE(rec::isEmpty(std::array<int, 1>{}));
  EXPECT_TRUE(rec::isEmpty(std::array<int, 0>{}));
}

TEST(Record, ShortTypeName) {
  EXPECT_EQ(rec::shortTypeName<Outer>(), "Outer");
  EXPECT_EQ(rec::shortTypeName<int>(), "int");
}

}  // namespace
}  // namespace tovrax
