/*
 * Checks level filtering, attribute kinds, the text format and sink replacement by comparing
 * captured records and returned sinks.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace tovrax {
namespace {

TEST(Log, LevelFiltersBeforeSink) {
  log::ScopedCapture cap(log::Level::info);
  log::debug("hidden");
  log::info("shown", {{"udid", "abc"}, {"port", 62078}, {"tls", true}});
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "shown");
  ASSERT_EQ(recs[0].attrs.size(), 3u);
  // Values are kept as text, so only the kind tells the number 62078 from a string.
  EXPECT_EQ(recs[0].attrs[1].value, "62078");
  EXPECT_EQ(recs[0].attrs[1].kind, log::Attr::Kind::number);
  EXPECT_EQ(recs[0].attrs[2].kind, log::Attr::Kind::boolean);
}

TEST(Log, TextFormatQuotesValuesThatNeedIt) {
  log::Record r{log::Level::warn, std::chrono::system_clock::time_point{}, "dial failed",
                {{"path", "/var/run/usbmuxd"}, {"error", "connect: no such file"}, {"empty", ""}, {"n", 3}}};
  // The empty value and the one with spaces get quotes, the plain path stays bare.
  EXPECT_EQ(log::formatText(r),
            "1970-01-01T00:00:00.000Z WARN dial failed path=/var/run/usbmuxd error=\"connect: no such file\" "
            "empty=\"\" n=3");
}

TEST(Log, SetSinkNullRestoresDefault) {
  auto mem = std::make_shared<log::MemorySink>();
  auto prev = log::setSink(mem);
  auto back = log::setSink(nullptr);
  EXPECT_EQ(back, mem);
  // setSink returns the sink it replaces, so this call reads the default and puts prev back.
  EXPECT_EQ(log::setSink(prev), log::stderrSink());
}

}  // namespace
}  // namespace tovrax
