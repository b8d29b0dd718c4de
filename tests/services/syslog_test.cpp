// The syslog relay reader: records cut at NUL, trailing whitespace trimmed, long records, the end
// of the stream, and the lines task.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/services/sim_services.h"
#include "services/syslog.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SyslogRelayReader> readerOver(const std::string& bytes, bool hangUp = true) {
  auto [cl, pe] = socketPair().value();
  auto* peer = pe.release();
  std::thread([peer, bytes, hangUp] {
    std::unique_ptr<Stream> p(peer);
    (void)p->write(asBytes(bytes));
    if (hangUp) {
      (void)p->close();
    } else {
      uint8_t b[16];
      while (p->read(b).value_or(0) > 0) {
      }
    }
  }).detach();
  return std::make_unique<SyslogRelayReader>(std::move(cl));
}

TEST(SyslogRelay, RecordsAreSplitAndTrimmed) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> records;  // then end of stream
  };
  std::vector<Case> cases = {
      {"two records", "a\0b\r\n\0"s, {"a", "b"}},
      {"leading space stays", " x \n\0"s, {" x"}},
      {"only whitespace", "\r\n\0"s, {""}},
      {"inner bytes stay", "a\nb c\0"s, {"a\nb c"}},
      {"partial record dropped", "whole\0part"s, {"whole"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readerOver(c.bytes);
    for (const auto& want : c.records) {
      auto got = r->Next();
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
    }
    auto end = r->Next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(errEOF)) << end.error().text();
  }
}

TEST(SyslogRelay, LongRecordsWholeUpToTheCap) {
  std::string big(100000, 'x');
  std::string huge(syslogrelay::kMaxRecord + 5000, 'y');
  auto r = readerOver(big + std::string(1, '\0') + huge + std::string(1, '\0') + "after" + std::string(1, '\0'));
  EXPECT_EQ(r->Next().value(), big);  // longer than the 32 KiB buffer
  auto cut = r->Next().value();
  EXPECT_EQ(cut.size(), syslogrelay::kMaxRecord);
  EXPECT_EQ(r->Next().value(), "after");  // the overlong rest was skipped, not read as a record
}

TEST(SyslogRelay, LinesEndsQuietlyAtEndOfStream) {
  using namespace std::string_literals;
  auto r = readerOver("one\0two\0"s);
  auto ch = r->Lines(Context::background());
  EXPECT_EQ(ch.lines->recv().value(), "one");
  EXPECT_EQ(ch.lines->recv().value(), "two");
  EXPECT_TRUE(ch.lines->recv().error().is(errChanClosed));
  EXPECT_TRUE(ch.errors->recv().error().is(errChanClosed));
}

TEST(SyslogRelay, LinesReportsAReadErrorOnce) {
  auto [cl, pe] = socketPair().value();
  SyslogRelayReader r(std::move(cl));
  ASSERT_TRUE(pe->write(asBytes(std::string("x") + '\0')));
  auto ch = r.Lines(Context::background());
  EXPECT_EQ(ch.lines->recv().value(), "x");
  (void)r.Close();  // a read failure that is not the end of the stream
  auto err = ch.errors->recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(ch.lines->recv().error().is(errChanClosed));
}

TEST(SyslogRelay, CancelledContextEndsLinesWithoutAReceiver) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "line " + std::to_string(i) + '\0';
  auto r = readerOver(many, /*hangUp=*/false);
  Context ctx = Context::background().withCancel();
  auto ch = r->Lines(ctx);
  for (int i = 0; i < 200 && ch.lines->size() < ch.lines->capacity(); ++i) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  // Drain what was queued; then both channels are closed, and no error was sent.
  for (;;) {
    auto l = ch.lines->recv(Context::background().withTimeout(10s));
    if (!l) {
      EXPECT_TRUE(l.error().is(errChanClosed)) << l.error().text();
      break;
    }
  }
  EXPECT_TRUE(ch.errors->recv().error().is(errChanClosed));
}

TEST(SyslogRelay, SimulatedDeviceStreamsItsLog) {
  auto rig = fakes::DeviceRig::start().value();
  fakes::addDeviceServices(*rig->device);
  auto r = newSyslogRelayReader(Context::background(), rig->handle).value();
  auto next = syslogNextFunc(*r);
  auto first = next().value();
  EXPECT_NE(first.find("Test-iPhone kernel[0] <Notice>"), std::string::npos) << first;
  EXPECT_NE(first.back(), '\n');
  EXPECT_TRUE(r->Next());
  (void)r->Close();
  EXPECT_FALSE(newSyslogRelayReader(Context::background(), static_cast<const DeviceHandle*>(nullptr)));
}

}  // namespace
}  // namespace tovrax
