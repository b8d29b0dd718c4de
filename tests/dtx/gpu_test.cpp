/*
 * Checks the GPU client from three sides: samples streamed by the simulated device to a reader,
 * the arguments of the start calls, and the parsing of a single sample. Readers get raw messages
 * from a queue and turn the payload into figures with parseGpuSample. The dispatcher test needs no
 * connection and pushes messages in directly.
 */
#include "dtx/gpu.h"

#include <gtest/gtest.h>

#include "dtx/dtx_fixture.h"
#include "fakes/dtx/sim_services.h"

namespace tovrax::dtx {
namespace {

namespace p = protocol;
const std::string kGpu(p::kServiceGraphics);

class GpuTest : public DtxFixture {
 protected:
  void SetUp() override {
    DtxFixture::SetUp();
    fakes::addSimulatedServices(*device);
  }
  GpuMonitor& openGpu() {
    connect();
    devTools = std::make_unique<DevToolsConnection>(conn);
    auto r = openGpuMonitor(*devTools);
    EXPECT_TRUE(r) << r.error().text();
    gpu = std::move(*r);
    return *gpu;
  }
  std::unique_ptr<DevToolsConnection> devTools;
  GpuMonitorPtr gpu;
};

TEST_F(GpuTest, StreamedSamplesReachReaders) {
  auto& g = openGpu();
  // Subscribed before monitoring starts, so that the first samples have a queue to go to.
  auto q = gpuSampleChannel(Context::background(), g);
  ASSERT_TRUE(g.StartMonitoring());
  for (int i = 0; i < 3; ++i) {
    auto ev = q->recv(Context::background().withTimeout(std::chrono::seconds(5)));
    ASSERT_TRUE(ev) << ev.error().text();
    ASSERT_EQ(ev->Payload->size(), 1u);
    auto s = parseGpuSample((*ev->Payload)[0]);
    ASSERT_TRUE(s);
    EXPECT_GE(s->FPS, 57);
    EXPECT_GT(s->DeviceUtilization, 0);
  }
  ASSERT_TRUE(g.StopMonitoring());
  // Waits for the stop call, as the device may read it after StopMonitoring has returned.
  ASSERT_TRUE(peer->waitFor([](const DtxMessage& m) { return selectorOf(m) == p::kSelGpuStopSampling; }));
  auto start = peer->calls(std::string(p::kSelGpuStartSampling)).at(0);
  ASSERT_EQ(start.auxiliary.values.size(), 1u);
  // The argument must be archived as a double; an integer 0 would not satisfy get<double>.
  EXPECT_EQ(*unarchivedArg(start, 0).get<double>(), 0.0);
}

TEST_F(GpuTest, StartForPidSendsIntervalThenPid) {
  auto& g = openGpu();
  ASSERT_TRUE(g.StartMonitoringForPID(238));
  auto m = peer->waitFor([](const DtxMessage& x) { return selectorOf(x) == p::kSelGpuStartSamplingForPid; });
  ASSERT_TRUE(m);
  ASSERT_EQ(m->auxiliary.values.size(), 2u);
  EXPECT_EQ(*unarchivedArg(*m, 0).get<double>(), 0.0);
  EXPECT_EQ(unarchivedArg(*m, 1).asUint(), 238u);
}

TEST(GpuSampleTest, Fields) {
  using plist::ArchiveDict;
  // A fraction is cut, not rounded, so 59.94 gives 59. A negative integer passes unchanged, while
  // text and the missing device figure both become 0.
  auto s = parseGpuSample(DtxValue(ArchiveDict{{std::string(p::kGpuFps), DtxValue(59.94)},
                                               {std::string(p::kGpuTilerUtilization), DtxValue(int64_t{-5})},
                                               {std::string(p::kGpuRendererUtilization), DtxValue("high")}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FPS, 59);
  EXPECT_EQ(s->DeviceUtilization, 0);
  EXPECT_EQ(s->TilerUtilization, -5);
  EXPECT_EQ(s->RendererUtilization, 0);
  // Anything but a dictionary gives no sample at all, rather than one full of zeros.
  EXPECT_FALSE(parseGpuSample(DtxValue(plist::ArchiveList{})));
  EXPECT_FALSE(parseGpuSample(DtxValue("text")));
}

TEST(GpuDispatcherTest, KeepsNewestAndClosesOnCancel) {
  GpuMonitor g;
  auto ctxA = Context::background().withCancel();
  auto a = gpuSampleChannel(ctxA, g);
  auto b = gpuSampleChannel(Context::background(), g);
  for (int64_t i = 0; i < 20; ++i) {
    DtxMessage m;
    m.payload = {DtxValue(i)};
    g.dispatcher->Dispatch(std::move(m));
  }
  g.dispatcher->Dispatch(DtxMessage{});  // no payload: not delivered
  ASSERT_EQ(a->size(), kGpuEventQueue);
  // Of the values 0 to 19 the newest 16 stay, so the first one read is 4.
  EXPECT_EQ((*a->tryRecv()->Payload)[0].asInt(), 4);
  ctxA.cancel();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(b->closed());
  // The cancelled reader is removed from the list, not just closed.
  EXPECT_EQ(g.dispatcher->subscribers.size(), 1u);
}

}  // namespace
}  // namespace tovrax::dtx
