// Dates a binary document can hold but no clock can: the readers of a date give no time for them
// (null in JSON, the clock's end in a record), never one wrapped around.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "plist/plist.h"
#include "plist/shared_plist.h"

namespace tovrax::plist {
namespace {

using testing::binaryDate;
using testing::kDatesBeyondTheClock;

TEST(DatesBeyondTheClock, ReadAsNoTime) {
  for (double seconds : kDatesBeyondTheClock) {
    ValuePtr date = binaryDate(seconds);
    ASSERT_TRUE(date && date->isDate()) << seconds;
    EXPECT_TRUE(date->MarshalJSON().is_null()) << seconds;

    // A record's time saturates at the clock's end on the date's side.
    SysTime t;
    ASSERT_TRUE(fromPlist(date, t)) << seconds;
    bool before = date->dateValue().seconds < 0;
    EXPECT_EQ(t, before ? SysTime::min() : SysTime::max()) << seconds;
  }
  // The last whole seconds inside the clock still read as themselves.
  EXPECT_EQ(binaryDate(0)->MarshalJSON(), "2001-01-01T00:00:00Z");
  EXPECT_EQ(binaryDate(9223372036.0 - 978307200.0)->MarshalJSON(), "2262-04-11T23:47:16Z");
  EXPECT_EQ(binaryDate(-9223372036.0 - 978307200.0)->MarshalJSON(), "1677-09-21T00:12:44Z");
}

}  // namespace
}  // namespace tovrax::plist
