// The device list's order, the lookup of one device among its connections, the property cache,
// and the selection (the last click wins).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "fakes/device/fake_device.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "base/json.h"
#include "workbench/registry.h"

namespace tovrax::workbench {
namespace {

DeviceHandle handle(std::string udid, std::string name, std::string conn, uint64_t id = 0) {
  DeviceHandle h;
  h.UDID = std::move(udid);
  h.DeviceID = id;
  h.Properties.Name = std::move(name);
  h.Properties.ConnectionType = std::move(conn);
  return h;
}

// Takes the list by value, so sorting leaves the table's rows alone. The id is added to the text
// because two connections of one device share a UDID.
std::vector<std::string> order(std::vector<DeviceHandle> hs) {
  sortDeviceHandles(hs);
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.UDID + "/" + std::to_string(h.DeviceID));
  return out;
}

TEST(DeviceListOrder, Table) {
  struct Case {
    const char* what;
    std::vector<DeviceHandle> in;
    std::vector<std::string> want;
  };
  // The rows fix the order of the sort keys: USB first, then the lower-cased name, with the UDID
  // in place of an empty name, then the UDID. "MMM" without a name sorts as "mmm", between "alpha"
  // and "zed". In the Unicode row, lowering only ASCII would leave byte 89 before A9 and put "b"
  // first. The last row needs a stable sort.
  const Case cases[] = {
      {"equal lower-cased names fall back to the UDID",
       {handle("BBB", "iPad", "USB"), handle("AAA", "ipad", "USB")},
       {"AAA/0", "BBB/0"}},
      {"USB before network whatever the names",
       {handle("N", "A", "Network"), handle("U", "Z", "USB")},
       {"U/0", "N/0"}},
      {"an empty connection type is not USB",
       {handle("E", "A", ""), handle("U", "B", "USB")},
       {"U/0", "E/0"}},
      {"an unnamed device sorts by its lower-cased UDID",
       {handle("x1", "Zed", "USB"), handle("MMM", "", "USB"), handle("x2", "alpha", "USB")},
       {"x2/0", "MMM/0", "x1/0"}},
      {"Unicode names compare lower-cased",
       {handle("b", "\xC3\x89mile", "USB"), handle("a", "\xC3\xA9mile", "USB")},  // Émile, émile
       {"a/0", "b/0"}},
      {"equal under every key keeps the daemon's order",
       {handle("S", "Same", "USB", 2), handle("S", "Same", "USB", 1)},
       {"S/2", "S/1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.in), c.want) << c.what;
}

// Two connections of one device (network listed first) and another device.
class RegistryLookup : public ::testing::Test {
 protected:
  // The network connection is added first on purpose: a lookup that simply took the first entry
  // would then give a different answer from one that prefers USB. The property cache is shared by
  // the whole process, so an entry left by an earlier test is dropped.
  void SetUp() override {
    daemon_ = fakes::FakeUsbmuxd::start(dir_ / "usbmuxd").value();
    net_ = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.udid = "UDID-1", .name = "Phone", .connectionType = "Network"});
    usb_ = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.udid = "UDID-1", .name = "Phone", .connectionType = "USB"});
    netId_ = daemon_->addDevice(net_);
    usbId_ = daemon_->addDevice(usb_);
    reg_ = std::make_unique<DeviceRegistry>(std::make_shared<DeviceManager>(daemon_->address()));
    propertyCacheDrop("UDID-1");
  }
  void TearDown() override {
    daemon_->stop();
    net_->stop();
    usb_->stop();
  }
  // Declared first and so destroyed last: the daemon's socket lies in this folder.
  fakes::TempDir dir_;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon_;
  std::shared_ptr<fakes::FakeDevice> net_, usb_;
  uint64_t netId_ = 0, usbId_ = 0;
  std::unique_ptr<DeviceRegistry> reg_;
};

TEST_F(RegistryLookup, ExactIdElseUsbElseFirst) {
  struct Case {
    uint64_t askId;
    // Ids 0 and 777 belong to neither connection, so the lookup falls back to the USB one although
    // the network one was added first. An id that does match wins, even when it is the network
    // connection's.
    uint64_t wantId;
  } cases[] = {{netId_, netId_}, {0, usbId_}, {usbId_, usbId_}, {777, usbId_}};
  for (const auto& c : cases) {
    auto h = reg_->Get(Context(), "UDID-1", c.askId);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->DeviceID, c.wantId) << "asked for " << c.askId;
  }
}

TEST_F(RegistryLookup, UnknownDeviceIsNotFound) {
  auto h = reg_->Get(Context(), "NOPE", 0);
  ASSERT_FALSE(h);
  auto byId = reg_->GetByID(Context(), 999);
  ASSERT_FALSE(byId);
  EXPECT_NE(byId.error().text().find("device not found"), std::string::npos) << byId.error().text();
}

TEST_F(RegistryLookup, ListReadsNamesAndCachesThem) {
  auto list = reg_->List(Context(), true);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The USB connection leads although it was added second, so List returns its result sorted.
  EXPECT_EQ((*list)[0].Properties.ConnectionType, "USB");
  EXPECT_EQ((*list)[0].Properties.Name, "Phone");
  EXPECT_EQ((*list)[0].Properties.ProductVersion, "16.4.1");
  // Reading the names has a side effect: the properties are now cached under the UDID.
  ASSERT_TRUE(propertyCacheGet("UDID-1"));
}

TEST_F(RegistryLookup, LiveConnectionTypeWinsOverTheCachedOne) {
  DeviceProperties cached;
  cached.Name = "Cached";
  cached.ConnectionType = "USB";
  propertyCachePut("UDID-1", cached);
  // The name is empty and so is filled from the cache. The connection type belongs to this one
  // connection, while the cache is keyed by UDID and shared by both, so a cached type must not
  // replace the live one.
  DeviceHandle h = handle("UDID-1", "", "Network");
  reg_->fillProperties(Context(), h);
  EXPECT_EQ(h.Properties.Name, "Cached");
  EXPECT_EQ(h.Properties.ConnectionType, "Network");
}

TEST_F(RegistryLookup, SilentDeviceCostsOnlyItsOwnDeadline) {
  // The network connection never answers; the other one does at once.
  std::atomic<int> reads{0};
  // For the network connection the reader blocks until its context ends, then passes on the
  // context's error. The counter is atomic, so it holds on whichever thread the reader runs.
  reg_->setPropertyReader([&](const Context& ctx, DeviceRegistry&, DeviceHandle& h) -> Status {
    ++reads;
    if (h.Properties.ConnectionType == "Network") {
      ctx.wait();
      return fail(ctx.err().error());
    }
    h.Properties.Name = "Answered";
    return ok();
  });
  // The first limit is for one device and the second for the whole listing. The silent device is
  // given up after 50 ms, which leaves nearly all of the 5 seconds for the other.
  ListLimits limits{std::chrono::milliseconds(50), std::chrono::seconds(5)};
  auto started = std::chrono::steady_clock::now();
  auto list = reg_->List(Context(), true, limits);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(reads.load(), 2);
  // Four seconds is below the overall limit, so passing shows that the device's own deadline ended
  // the wait. The margin allows for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ((*list)[0].Properties.Name, "Answered");
  EXPECT_EQ(toDeviceListItem((*list)[1]).Properties.DeviceName, "UDID-1");  // the silent one, by UDID
}

TEST_F(RegistryLookup, OverallLimitSkipsTheRest) {
  std::atomic<int> reads{0};
  reg_->setPropertyReader([&](const Context& ctx, DeviceRegistry&, DeviceHandle&) -> Status {
    ++reads;
    ctx.wait();
    return fail(ctx.err().error());
  });
  // The limits are swround: a device may take 5 seconds but the whole listing only 50 ms, so the
  // overall limit is what wakes the first reader.
  ListLimits limits{std::chrono::seconds(5), std::chrono::milliseconds(50)};
  auto list = reg_->List(Context(), true, limits);
  ASSERT_TRUE(list);
  // Running out of time is not a failure of the listing: both devices are still returned, just
  // without freshly read properties.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(reads.load(), 1);  // the second device was not asked once the overall limit had passed
}

TEST(Selection, LastClickWins) {
  resetSelectionForTest();
  DeviceHandle a = handle("A", "Alpha", "USB", 1), b = handle("B", "Beta", "USB", 2);
  // Each click takes a ticket, and a newer ticket makes the older one stale. The commit of "A"
  // under the first ticket therefore stores nothing and returns no item, even though nothing else
  // is selected yet.
  uint64_t first = beginSelection();
  uint64_t second = beginSelection();
  auto [late, storedLate] = commitSelection(a, first);
  EXPECT_FALSE(storedLate);
  EXPECT_FALSE(late);
  EXPECT_FALSE(requireSelectedDevice());
  auto [item, stored] = commitSelection(b, second);
  ASSERT_TRUE(stored);
  EXPECT_EQ(item->Properties.SerialNumber, "B");
  EXPECT_EQ(item->Properties.DeviceName, "Beta");
  EXPECT_TRUE(requireSelectedDevice());
  EXPECT_EQ(selectedDevice()->UDID, "B");
}

TEST(Selection, ClearOnlyTheSelectedDevice) {
  resetSelectionForTest();
  ASSERT_TRUE(commitSelection(handle("A", "Alpha", "USB", 1), beginSelection()).second);
  // An empty UDID must not act as a wildcard, or a detach without a known device would clear the
  // user's selection.
  clearSelectionIf("");
  clearSelectionIf("OTHER");
  EXPECT_TRUE(selectedDevice());
  clearSelectionIf("A");
  EXPECT_FALSE(selectedDevice());
  auto err = requireSelectedDevice();
  ASSERT_FALSE(err);
  // Both ways of asking for the device give the same error value, so callers can test for it with
  // is() instead of comparing text.
  EXPECT_TRUE(err.error().is(errNoDeviceSelected));
  auto cur = currentDevice(Context());
  ASSERT_FALSE(cur);
  EXPECT_TRUE(cur.error().is(errNoDeviceSelected));
}

TEST(DeviceListItemShape, JsonKeysAndFallbackName) {
  auto item = toDeviceListItem(handle("U1", "", "USB", 7));
  // A device without a name is shown by its UDID, the id appears at both levels, and an unknown
  // version stays as an empty string instead of being left out. The exact text also pins the key
  // order.
  EXPECT_EQ(json::encode(item).dump(),
            R"({"DeviceID":7,"MessageType":"Device","Properties":{"ConnectionType":"USB","DeviceID":7,)"
            R"("SerialNumber":"U1","DeviceName":"U1","DeviceVersion":""}})");
}

TEST(PairingError, Marker) {
  Error stale("lockdown: InvalidHostID");
  Error other("lockdown: PasswordProtected");
  EXPECT_TRUE(isPairingError(&stale));
  EXPECT_FALSE(isPairingError(&other));
  // Null stands for "no error" and is accepted, so callers need not check first.
  EXPECT_FALSE(isPairingError(nullptr));
}

}  // namespace
}  // namespace tovrax::workbench
