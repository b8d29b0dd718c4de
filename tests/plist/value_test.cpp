#include "plist/value.h"

#include <gtest/gtest.h>

#include "plist/plist.h"

namespace tovrax::plist {
namespace {

TEST(PlistDict, SortsKeysByUnsignedBytesShorterPrefixFirst) {
  auto d = Value::dict({{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}, {"\xC3\xA9", 5}});
  std::vector<std::string> got;
  for (uint32_t i : d->sortedOrder()) got.push_back(d->keys()[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

}  // namespace
}  // namespace tovrax::plist
