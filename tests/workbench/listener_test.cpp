// The attach/detach listener on a scripted subscription: the page events, the one error event per
// failure streak, and what a detach clears.
#include <gtest/gtest.h>

#include <deque>

#include "workbench/device_service.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {
namespace {

// Stands in for a device tunnel. Dialling fails and services are unknown, so the one thing a test
// can learn from it is how many times Close ran. It also derives from ClosableTunnel, as Close
// comes from that side and the cache can hold it as a tunnel that can be closed.
class CountingTunnel : public DeviceTunnel, public ClosableTunnel {
 public:
  Result<ServiceConnPtr> dialService(const Context&, std::string_view) override { return fail("not used"); }
  std::optional<std::map<std::string, uint16_t>> services() const override { return std::nullopt; }
  Status Close() override {
    ++closes;
    return ok();
  }
  int closes = 0;
};

// The connection type is fixed to USB. An empty udid models a detach message that carries nothing
// but the connection's id.
DeviceChangeEvent event(DeviceEventKind kind, std::string udid, uint64_t id, std::string name = "") {
  DeviceChangeEvent e;
  e.Kind = kind;
  e.Device.UDID = std::move(udid);
  e.Device.DeviceID = id;
  e.Device.Properties.Name = std::move(name);
  e.Device.Properties.ConnectionType = "USB";
  return e;
}

// One scripted subscription: an error, or a run of events that then ends.
struct Run {
  // When set, events is ignored: subscribe returns the error before it builds a queue.
  bool fails = false;
  std::vector<DeviceChangeEvent> events;
};

// Feeds runDeviceListener and records what it does. The callbacks made by deps() capture this
// object's address, so a Script must stay in place until the listener has returned.
struct Script {
  std::deque<Run> runs;
  std::vector<std::pair<std::string, Json>> emitted;
  std::set<std::string> stillListed;  // UDIDs attached over another connection
  int stops = 0;

  ListenerDeps deps() {
    ListenerDeps d;
    // The socket path does not exist, so the registry cannot reach a real daemon on the test
    // machine. The scripted callbacks below never use the registry they are given.
    d.newRegistry = [] { return DeviceRegistry(std::make_shared<DeviceManager>("unix:///nonexistent/usbmuxd")); };
    d.subscribe = [this](DeviceRegistry&) -> Result<EventSource> {
      // Takes the front without an emptiness check, so a script needs at least one run. After
      // that, waitRetry keeps the listener from subscribing again once the runs are used up.
      Run r = runs.front();
      runs.pop_front();
      if (r.fails) return fail("dial unix /var/run/usbmuxd: connect: no such file or directory");
      // Shared ownership keeps the queue alive after subscribe returns, for as long as the next
      // callback exists.
      auto queue = std::make_shared<std::deque<DeviceChangeEvent>>(r.events.begin(), r.events.end());
      EventSource src;
      src.next = [queue]() -> std::optional<DeviceChangeEvent> {
        if (queue->empty()) return std::nullopt;
        auto e = queue->front();
        queue->pop_front();
        return e;
      };
      // Counts stops of successful subscriptions only, since a failing run hands out no source to
      // stop.
      src.stop = [this] { ++stops; };
      return src;
    };
    // Answers by UDID alone and ignores the connection id, so a listed UDID counts as still
    // attached whichever id has just gone.
    d.stillListed = [this](DeviceRegistry&, const std::string& udid, uint64_t) { return stillListed.count(udid) > 0; };
    d.emit = [this](std::string_view name, const Json& v) { emitted.emplace_back(std::string(name), v); };
    // Does not wait. Returning false when no run is left is what lets runDeviceListener return
    // instead of retrying forever.
    d.waitRetry = [this] { return !runs.empty(); };
    return d;
  }

  // Flattens the record for comparison: a listen event becomes its type and id, such as
  // "Attached:1", and an event under another name becomes "error".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : emitted)
      out.push_back(n == kEventDeviceListen ? v["MessageType"].get<std::string>() + ":" + std::to_string(v["DeviceID"].get<uint64_t>())
                                            : "error");
    return out;
  }
};

TEST(DeviceListener, EventsAndOneErrorPerFailureStreak) {
  resetSelectionForTest();
  Script s;
  // Five runs give two errors. Failures one and two form one streak and emit once; the
  // subscription that works ends the streak; failures four and five form a new one and emit once
  // more. Only the third run has a source, hence a single stop.
  s.runs = {{true, {}},
            {true, {}},
            {false, {event(DeviceEventKind::DeviceAttached, "A", 1, "Alpha"), event(DeviceEventKind::DeviceAttached, "B", 2),
                     event(DeviceEventKind::DeviceDetached, "", 1)}},
            {true, {}},
            {true, {}}};
  runDeviceListener(s.deps());
  EXPECT_EQ(s.names(), (std::vector<std::string>{"error", "Attached:1", "Attached:2", "Detached:1", "error"}));
  EXPECT_EQ(s.stops, 1);
  // The attach carries the device's name; the detach that came without a UDID carries none.
  const Json& attach = s.emitted[1].second;
  EXPECT_EQ(attach.dump(),
            R"({"MessageType":"Attached","DeviceID":1,"Properties":{"ConnectionType":"USB","DeviceID":1,)"
            R"("SerialNumber":"A","DeviceName":"Alpha","DeviceVersion":""}})");
  EXPECT_EQ(s.emitted[3].second["Properties"]["SerialNumber"], "");
  // An error event carries plain text, while a listen event carries an object.
  EXPECT_TRUE(s.emitted[0].second.is_string());
}

TEST(DeviceListener, DetachClearsTunnelPropertiesAndSelection) {
  resetSelectionForTest();
  auto tunnel = std::make_shared<CountingTunnel>();
  tunnelCachePut("A", tunnel);
  propertyCachePut("A", DeviceProperties{.Name = "Alpha"});
  DeviceHandle a;
  a.UDID = "A";
  a.DeviceID = 11;
  ASSERT_TRUE(commitSelection(a, beginSelection()).second);

  Script s;
  // The detach names only id 11. The attach before it pairs 11 with "A", and everything kept under
  // "A" has to go although the detach itself has no UDID.
  s.runs = {{false, {event(DeviceEventKind::DeviceAttached, "A", 11), event(DeviceEventKind::DeviceDetached, "", 11)}}};
  runDeviceListener(s.deps());
  // Exactly one: dropping the tunnel from the cache must also close it, and must not close it
  // twice.
  EXPECT_EQ(tunnel->closes, 1);
  EXPECT_FALSE(tunnelCacheGet("A"));
  EXPECT_FALSE(propertyCacheGet("A"));
  EXPECT_FALSE(selectedDevice());
  EXPECT_FALSE(currentDevice(Context()));
}

TEST(DeviceListener, DetachOfOneConnectionKeepsTheOther) {
  resetSelectionForTest();
  auto tunnel = std::make_shared<CountingTunnel>();
  tunnelCachePut("A", tunnel);
  propertyCachePut("A", DeviceProperties{.Name = "Alpha"});
  DeviceHandle a;
  a.UDID = "A";
  a.DeviceID = 5;
  ASSERT_TRUE(commitSelection(a, beginSelection()).second);

  Script s;
  // "A" is still attached over another connection, so the detach of id 5 is reported but the
  // tunnel, properties and selection stay, even though the selection was made with id 5.
  s.stillListed = {"A"};
  s.runs = {{false, {event(DeviceEventKind::DeviceDetached, "A", 5)}}};
  runDeviceListener(s.deps());
  EXPECT_EQ(s.names(), (std::vector<std::string>{"Detached:5"}));
  EXPECT_EQ(tunnel->closes, 0);
  EXPECT_TRUE(tunnelCacheGet("A"));
  EXPECT_TRUE(propertyCacheGet("A"));
  EXPECT_TRUE(selectedDevice());
  // The caches outlive a test. The listener rightly kept these entries, so they are dropped by
  // hand to keep them out of later tests.
  tunnelCacheDrop("A");
  propertyCacheDrop("A");
}

TEST(DeviceListener, DetachOfAnUnknownIdClearsNothing) {
  resetSelectionForTest();
  propertyCachePut("Z", DeviceProperties{.Name = "Zed"});
  Script s;
  // Id 4242 was never attached and the event has no UDID, so there is no device to clear. The page
  // is still told of the detach.
  s.runs = {{false, {event(DeviceEventKind::DeviceDetached, "", 4242)}}};
  runDeviceListener(s.deps());
  EXPECT_EQ(s.names(), (std::vector<std::string>{"Detached:4242"}));
  EXPECT_TRUE(propertyCacheGet("Z"));
  propertyCacheDrop("Z");
}

// A start succeeds only while no listener holds the slot, and a stop frees it again. The last stop
// leaves the slot free for whatever runs next in this process.
TEST(DeviceListener, SecondStartReturnsAtOnce) {
  ASSERT_TRUE(deviceListenerStart());
  EXPECT_FALSE(deviceListenerStart());
  deviceListenerStop();
  EXPECT_TRUE(deviceListenerStart());
  deviceListenerStop();
}

}  // namespace
}  // namespace tovrax::workbench

namespace tovrax::workbench {
namespace {

TEST(DeviceDetailsGuard, FaultAnswersAFailureEnvelope) {
  DeviceService svc;
  // One body throws a standard exception and the other a bare int, so a handler for std::exception
  // alone would let the second one escape.
  svc.infoBody = []() -> app::ResultEnvelope { throw std::runtime_error("bad reply layout"); };
  svc.infoMoreBody = []() -> app::ResultEnvelope { throw 42; };
  for (const auto& r : {svc.DeviceInfo(), svc.DeviceInfoMore()}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.data.is_string());
    // rfind with position 0 can match only at the start, so this is a prefix test: the error holds
    // the technical text and data holds the text for the page.
    EXPECT_EQ(r.error.rfind("device details failed: ", 0), 0u) << r.error;
    EXPECT_EQ(r.data.get<std::string>().find("device details"), std::string::npos);  // the page text, not the fault
  }
}

TEST(DeviceDetailsGuard, NoSelectionFailsBeforeAnyDeviceTraffic) {
  resetSelectionForTest();
  DeviceService svc;
  for (const auto& r : {svc.DeviceInfo(), svc.DeviceInfoMore()}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, "no device selected");
  }
}

}  // namespace
}  // namespace tovrax::workbench
