// The installation proxy client against scripted peers (paging, status words, device errors) and
// against the simulated device through the multiplexer.
#include <gtest/gtest.h>

#include "base/context.h"
#include "device/framing.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/scripted_peer.h"
#include "fakes/services/sim_services.h"
#include "services/installation_proxy.h"
#include "services/springboard.h"

namespace tovrax {
namespace {

using fakes::ScriptedPeer;
using fakes::Step;
using plist::Value;
using plist::ValuePtr;

ValuePtr app(const std::string& id, bool sharing = false) {
  return Value::dict({{"CFBundleIdentifier", id}, {"CFBundleName", id + "-name"}, {"UIFileSharingEnabled", sharing}});
}

struct Pair {
  StreamPtr client, peer;
};
Pair pair() {
  auto p = socketPair().value();
  return {std::move(p.first), std::move(p.second)};
}

TEST(InstallProxy, BrowseRequestCarriesTheOptions) {
  struct Case {
    std::string type;
    bool typeSent;
  };
  for (const Case& c : {Case{"", false}, Case{"User", true}, Case{"System", true}}) {
    SCOPED_TRACE("type \"" + c.type + "\"");
    auto [cl, pe] = pair();
    ScriptedPeer peer(std::move(pe), {Step::expect(Value::dict({{"Command", "Browse"}})),
                                      Step::send(Value::dict({{"Status", "Complete"}})), Step::readToEnd()});
    InstallProxyClient client(std::move(cl));
    auto apps = client.Browse(Context::background(), c.type, false);
    ASSERT_TRUE(apps) << apps.error().text();
    EXPECT_TRUE(apps->empty());
    (void)client.Close();
    ASSERT_TRUE(peer.finish()) << peer.failure();
    auto opts = peer.received()[0]->get("ClientOptions");
    ASSERT_TRUE(opts);
    auto attrs = opts->get("ReturnAttributes");
    ASSERT_TRUE(attrs && attrs->isArray());
    ASSERT_EQ(attrs->size(), 21u);
    EXPECT_EQ(attrs->at(12)->str(), "Path");
    EXPECT_EQ(opts->has("ApplicationType"), c.typeSent);
    if (c.typeSent) {
      EXPECT_EQ(opts->getString("ApplicationType"), c.type);
    }
    EXPECT_TRUE(opts->getBool("ShowLaunchProhibitedApps"));
  }
}

TEST(InstallProxy, BrowseJoinsPagesInOrderUntilComplete) {
  auto [cl, pe] = pair();
  auto full = Value::dict({{"CFBundleIdentifier", "a.one"},
                           {"DynamicDiskUsage", 123456},
                           {"UIDeviceFamily", Value::array({1, 2})},
                           {"Entitlements", Value::dict({{"get-task-allow", true}})},
                           {"ApplicationSINF", Bytes{1, 2, 3}},
                           {"Unknown", "ignored"}});
  ScriptedPeer peer(std::move(pe),
                    {Step::expect(nullptr),
                     Step::send(Value::dict({{"Status", "BrowsingApplications"},
                                             {"CurrentIndex", 0},
                                             {"CurrentAmount", 2},
                                             {"CurrentList", Value::array({full, app("a.two")})}})),
                     Step::send(Value::dict({{"Status", "Complete"}, {"CurrentList", Value::array({app("a.three")})}})),
                     Step::readToEnd()});
  InstallProxyClient client(std::move(cl));
  auto apps = client.Browse(Context::background(), "User", false);
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[0].bundleIdentifier, "a.one");
  EXPECT_EQ((*apps)[1].bundleIdentifier, "a.two");
  EXPECT_EQ((*apps)[2].bundleIdentifier, "a.three");
  EXPECT_EQ((*apps)[0].dynamicDiskUsage, 123456u);
  EXPECT_EQ((*apps)[0].deviceFamilies, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ((*apps)[0].sinfData, (Bytes{1, 2, 3}));
  EXPECT_TRUE((*apps)[0].Debuggable());
  EXPECT_TRUE((*apps)[0].raw->has("Unknown"));
  (void)client.Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(InstallProxy, BrowseFailsOnAnErrorPageEvenAfterRecords) {
  auto [cl, pe] = pair();
  ScriptedPeer peer(std::move(pe),
                    {Step::expect(nullptr),
                     Step::send(Value::dict({{"Status", "BrowsingApplications"}, {"CurrentList", Value::array({app("a")})}})),
                     Step::send(Value::dict({{"Error", "APIInternalError"}})), Step::readToEnd()});
  InstallProxyClient client(std::move(cl));
  auto apps = client.Browse(Context::background(), "", false);
  ASSERT_FALSE(apps);
  EXPECT_NE(apps.error().text().find("APIInternalError"), std::string::npos) << apps.error().text();
  (void)client.Close();
}

TEST(InstallProxy, FileSharingOnlyKeepsSharingAppsInOrder) {
  auto [cl, pe] = pair();
  ScriptedPeer peer(std::move(pe),
                    {Step::expect(nullptr),
                     Step::send(Value::dict({{"Status", "Complete"},
                                             {"CurrentList", Value::array({app("s1", true), app("n1"),
                                                                           Value::dict({{"CFBundleIdentifier", "n2"}}),
                                                                           app("s2", true)})}})),
                     Step::readToEnd()});
  InstallProxyClient client(std::move(cl));
  auto apps = client.installProxyBrowseLoop(Context::background(), "User", true, {"CFBundleIdentifier"});
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].bundleIdentifier, "s1");
  EXPECT_EQ((*apps)[1].bundleIdentifier, "s2");
  (void)client.Close();
}

TEST(InstallProxy, BrowseStopsWithTheContextErrorBetweenReplies) {
  auto [cl, pe] = pair();
  ScriptedPeer peer(std::move(pe), {Step::expect(nullptr), Step::readToEnd()});
  InstallProxyClient client(std::move(cl));
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto apps = client.Browse(ctx, "User", false);
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().is(errCanceled));
  (void)client.Close();
  EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(InstallProxy, BrowseReportsAListedDictionaryThatDoesNotConvert) {
  auto [cl, pe] = pair();
  ScriptedPeer peer(std::move(pe),
                    {Step::expect(nullptr),
                     Step::send(Value::dict({{"Status", "Complete"},
                                             {"CurrentList", Value::array({Value::dict({{"DynamicDiskUsage", "big"}})})}})),
                     Step::readToEnd()});
  InstallProxyClient client(std::move(cl));
  auto apps = client.Browse(Context::background(), "User", false);
  ASSERT_FALSE(apps);
  EXPECT_NE(apps.error().text().find("convert app list"), std::string::npos) << apps.error().text();
  (void)client.Close();
}

TEST(InstallProxy, LookupOutcomes) {
  struct Case {
    const char* name;
    std::vector<ValuePtr> replies;
    bool found;
    const Sentinel* sentinel;
    const char* errorText;
  };
  auto result = [](ValuePtr entry) {
    return Value::dict({{"Status", "Complete"}, {"LookupResult", Value::dict({{"com.x", entry}})}});
  };
  std::vector<Case> cases = {
      {"found after a progress reply",
       {Value::dict({{"Status", "Searching"}, {"LookupResult", Value::dict({{"com.x", app("wrong")}})}}),
        result(app("com.x"))},
       true, nullptr, nullptr},
      {"identifier missing", {Value::dict({{"Status", "Complete"}, {"LookupResult", Value::emptyDict()}})}, false,
       &errAppNotFound, nullptr},
      {"no result at all", {Value::dict({{"Status", "Complete"}})}, false, &errAppNotFound, nullptr},
      {"empty bundle identifier", {result(Value::dict({{"CFBundleName", "X"}}))}, false, &errAppNotFound, nullptr},
      {"device error", {Value::dict({{"Error", "LookupFailed"}})}, false, nullptr, "LookupFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cl, pe] = pair();
    std::vector<Step> steps{Step::expect(Value::dict({{"Command", "Lookup"}}), [](const ValuePtr& r) {
      auto ids = r->getPath({"ClientOptions", "BundleIDs"});
      return ids && ids->size() == 1 && ids->at(0)->str() == "com.x";
    })};
    for (const auto& r : c.replies) steps.push_back(Step::send(r));
    steps.push_back(Step::readToEnd());
    ScriptedPeer peer(std::move(pe), steps);
    InstallProxyClient client(std::move(cl));
    auto rec = client.Lookup(Context::background(), "com.x");
    if (c.found) {
      ASSERT_TRUE(rec) << rec.error().text();
      EXPECT_EQ(rec->bundleIdentifier, "com.x");
    } else {
      ASSERT_FALSE(rec);
      if (c.sentinel) {
        EXPECT_TRUE(rec.error().is(*c.sentinel)) << rec.error().text();
      }
      if (c.errorText) {
        EXPECT_NE(rec.error().text().find(c.errorText), std::string::npos) << rec.error().text();
      }
    }
    (void)client.Close();
    EXPECT_TRUE(peer.finish()) << peer.failure();
  }
}

TEST(InstallProxy, UninstallSkipsProgressAndFailsOnError) {
  struct Case {
    const char* name;
    std::vector<ValuePtr> replies;
    bool ok;
  };
  auto progress = Value::dict({{"Status", "RemovingApplication"}, {"PercentComplete", 50}});
  std::vector<Case> cases = {
      {"progress then complete", {progress, progress, progress, Value::dict({{"Status", "Complete"}})}, true},
      {"error at once", {Value::dict({{"Error", "APIInternalError"}}), Value::dict({{"Status", "Complete"}})}, false},
      {"error after progress", {progress, Value::dict({{"Error", "APIInternalError"}})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cl, pe] = pair();
    std::vector<Step> steps{Step::expect(Value::dict(
        {{"Command", "Uninstall"}, {"ApplicationIdentifier", "com.x"}, {"ClientOptions", Value::emptyDict()}}))};
    // Every reply goes out in one write, before the client reads: a client that stops at the first
    // error closes while replies are still queued, never while the peer is still sending.
    Bytes all;
    for (const auto& r : c.replies) {
      Bytes body = marshalPlistTree(r, PlistBodyXML).value();
      ByteWriter len;
      len.be32(static_cast<uint32_t>(body.size()));
      all.insert(all.end(), len.view().begin(), len.view().end());
      all.insert(all.end(), body.begin(), body.end());
    }
    steps.push_back(Step::sendRaw(std::move(all)));
    steps.push_back(Step::readToEnd());
    ScriptedPeer peer(std::move(pe), steps);
    InstallProxyClient client(std::move(cl));
    auto st = client.Uninstall(Context::background(), "com.x");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().text());
    if (!c.ok) {
      EXPECT_NE(st.error().text().find("APIInternalError"), std::string::npos);
    }
    (void)client.Close();
    EXPECT_TRUE(peer.finish()) << peer.failure();
  }
}

TEST(InstallProxy, ReplyThatIsNotAPropertyListFails) {
  auto [cl, pe] = pair();
  ScriptedPeer peer(std::move(pe), {Step::expect(nullptr), Step::sendRaw({0, 0, 0, 3, 'a', 'b', 'c'}), Step::readToEnd()});
  InstallProxyClient client(std::move(cl));
  auto st = client.Uninstall(Context::background(), "com.x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("decode reply"), std::string::npos) << st.error().text();
  (void)client.Close();
}

TEST(AppRecord, Accessors) {
  struct Case {
    ValuePtr dict;
    std::string displayName, version;
    bool debuggable;
  };
  std::vector<Case> cases = {
      {Value::dict({{"CFBundleIdentifier", "id"}, {"CFBundleName", "Name"}, {"CFBundleDisplayName", "Shown"},
                    {"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "45"}}),
       "Shown", "1.2", false},
      {Value::dict({{"CFBundleIdentifier", "id"}, {"CFBundleName", "Name"}, {"CFBundleVersion", "45"}}), "Name", "45",
       false},
      {Value::dict({{"CFBundleIdentifier", "id"}, {"Entitlements", Value::dict({{"get-task-allow", 1}})}}), "id", "",
       false},
      {Value::dict({{"CFBundleIdentifier", "id"}, {"Entitlements", Value::dict({{"get-task-allow", true}})}}), "id",
       "", true},
      {Value::dict({{"CFBundleIdentifier", "id"}, {"Entitlements", Value::dict({{"get-task-allow", false}})}}), "id",
       "", false},
      {Value::dict({{"CFBundleIdentifier", "id"}, {"Entitlements", Value::emptyDict()}}), "id", "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto rec = appRecordFromDict(cases[i].dict);
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->DisplayName(), cases[i].displayName);
    EXPECT_EQ(rec->Version(), cases[i].version);
    EXPECT_EQ(rec->Debuggable(), cases[i].debuggable);
    EXPECT_EQ(rec->raw.get(), cases[i].dict.get());  // the very dictionary, not a copy
  }
  auto empty = appRecordFromDict(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bundleIdentifier.empty());
  EXPECT_FALSE(empty->raw);
  EXPECT_FALSE(empty->Debuggable());
}

TEST(InstallProxy, OpeningNeedsAHandleWithADialer) {
  auto none = newInstallProxyClient(Context::background(), static_cast<const DeviceHandle*>(nullptr));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no device"), std::string::npos);
  DeviceHandle bare;
  auto noDialer = newInstallProxyClient(Context::background(), bare);
  ASSERT_FALSE(noDialer);
  EXPECT_TRUE(noDialer.error().is(errNoServiceDialer)) << noDialer.error().text();
  EXPECT_NE(noDialer.error().text().find("com.apple.mobile.installation_proxy"), std::string::npos);
}

// The simulated device as the program meets it: daemon, lockdown, service start.
TEST(InstallProxy, SimulatedDeviceListsLooksUpUninstallsAndServesIcons) {
  auto rig = fakes::DeviceRig::start().value();
  auto state = fakes::addDeviceServices(*rig->device);
  Context ctx = Context::background().withTimeout(std::chrono::seconds(10));

  auto client = newInstallProxyClient(ctx, rig->handle).value();
  auto users = client->Browse(ctx, "User", false).value();
  ASSERT_EQ(users.size(), 3u);  // three pages of at most two
  EXPECT_EQ(users[0].bundleIdentifier, "com.example.notes");
  EXPECT_EQ(users[0].DisplayName(), "Notes+");
  EXPECT_EQ(users[1].DisplayName(), "Weather Now");
  EXPECT_TRUE(users[2].Debuggable());
  EXPECT_EQ(client->Browse(ctx, "", false).value().size(), 5u);
  EXPECT_EQ(client->Browse(ctx, "User", true).value().size(), 2u);
  auto usage = client->BrowseDiskUsage(ctx, "User").value();
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].dynamicDiskUsage, 48'000'000u);
  EXPECT_EQ(client->Lookup(ctx, "com.example.weather").value().Version(), "1.4");
  EXPECT_TRUE(client->Lookup(ctx, "com.example.none").error().is(errAppNotFound));
  ASSERT_TRUE(client->Uninstall(ctx, "com.example.weather"));
  EXPECT_TRUE(client->Lookup(ctx, "com.example.weather").error().is(errAppNotFound));
  EXPECT_FALSE(client->Uninstall(ctx, "com.example.weather"));
  (void)client->Close();

  auto icons = newSpringboardClient(ctx, rig->handle).value();
  auto png = icons->GetIconPNGData("com.example.notes").value();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  EXPECT_EQ(icons->GetIconPNGData("com.example.none").value(), fakes::genericIconPng());  // the generic image
  (void)icons->Close();
}

}  // namespace
}  // namespace tovrax
