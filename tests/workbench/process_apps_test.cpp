/*
 * Checks how running processes are paired with installed apps, and how an app's executable name,
 * its device path and the device's major version are worked out. The helpers app and proc build
 * the two kinds of input record, which joinProcessesWithApps turns into one entry per process in
 * the order given. A process is matched by name or, when its RealAppName is a path, by the bundle
 * folder that holds it. The launch tests check the smaller rules on their own: trimming
 * "/private", taking a name from a bundle folder and matching one process to one app.
 */
#include "workbench/process_apps.h"

#include <gtest/gtest.h>

#include "workbench/app_launch.h"

namespace tovrax::workbench {
namespace {

AppRecord app(std::string id, std::string exec, std::string path = "") {
  AppRecord a;
  a.bundleIdentifier = std::move(id);
  a.executableName = std::move(exec);
  a.bundlePath = std::move(path);
  // Derived from the id, so a joined entry shows which app its display name came from.
  a.displayName = a.bundleIdentifier + " shown";
  return a;
}

dtx::ProcessInfo proc(uint64_t pid, std::string name, std::string real, bool isApp = true) {
  dtx::ProcessInfo p;
  p.Pid = pid;
  p.Name = std::move(name);
  p.RealAppName = std::move(real);
  p.IsApplication = isApp;
  return p;
}

constexpr const char* kBundles = "/private/var/containers/Bundle/Application";

TEST(ProcessJoin, MatchesEachProcessToItsApp) {
  // Eight characters is the length of "/private". Process paths below keep that prefix, so a match
  // needs both sides brought to the same form.
  std::string base = std::string(kBundles).substr(8);  // as the proxy reports: without "/private"
  std::vector<AppRecord> apps = {
      app("com.a.one", "App", "/var/x/One.app"),
      app("com.a.two", "App", "/var/x/Two.app"),  // same executable, other bundle: ambiguous
      app("com.same", "Twice"),
      app("com.same", "Twice"),                   // listed twice under one id: still one app
      app("com.outer", "Outer", base + "/U/Outer.app"),
      app("com.inner", "Inner", base + "/U/Outer.app/PlugIns/Inner.appex"),
      app("com.fallback", "", "/var/y/Named.app"),  // executable from the bundle name
  };
  // Traces worth knowing: pid 3 runs Helper inside Outer.app, so it gets that app's id but keeps
  // "Helper" as executable. Pid 4 lies inside both Outer.app and the nested Inner.appex, and the
  // deeper bundle wins. Pid 7 lies in "Outer.apps", which begins with the text "Outer.app" but is
  // another folder, so a match must end at a slash.
  struct Case {
    dtx::ProcessInfo p;
    std::string bundle;  // expected CFBundleIdentifier, empty for none
    std::string exec;    // expected CFBundleExecutable
  } cases[] = {
      {proc(1, "App", ""), "", "App"},                                     // ambiguous name: no app
      {proc(2, "x", "Twice"), "com.same", "Twice"},
      {proc(3, "Other", std::string(kBundles) + "/U/Outer.app/Helper"), "com.outer", "Helper"},
      {proc(4, "Inner", std::string(kBundles) + "/U/Outer.app/PlugIns/Inner.appex/Inner"), "com.inner", "Inner"},
      {proc(5, "Named", ""), "com.fallback", "Named"},                     // empty RealAppName: Name counts
      {proc(6, "ghost", "/Applications/Gone.app/Gone"), "", "Gone"},       // a path no app holds
      {proc(7, "Outerish", std::string(kBundles) + "/U/Outer.apps/X"), "", "X"},  // shares a prefix only
  };
  std::vector<dtx::ProcessInfo> procs;
  for (const auto& c : cases) procs.push_back(c.p);
  auto joined = joinProcessesWithApps(apps, procs);
  // Stops the test on a size mismatch, since the loop below indexes both lists together.
  ASSERT_EQ(joined.size(), procs.size());
  for (size_t i = 0; i < procs.size(); ++i) {
    EXPECT_EQ(joined[i].process.Pid, procs[i].Pid);
    EXPECT_EQ(joined[i].CFBundleIdentifier, cases[i].bundle) << "pid " << procs[i].Pid;
    EXPECT_EQ(joined[i].CFBundleExecutable, cases[i].exec) << "pid " << procs[i].Pid;
  }
  EXPECT_EQ(joined[1].CFBundleDisplayName, "com.same shown");
}

TEST(ProcessJoin, JsonPutsTheProcessFieldsFirstThenTheSevenTexts) {
  auto joined = joinProcessesWithApps({app("com.a", "A")}, {proc(9, "A", "A")});
  // Keys are collected in the order the object yields them, so this fails on a changed order as
  // well as on a missing or added key.
  auto j = json::encode(joined[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"IsApplication", "Name", "Pid", "RealAppName", "StartDate",
                                   "CFBundleDisplayName", "CFBundleName", "CFBundleIdentifier",
                                   "CFBundleShortVersionString", "Container", "CFBundleExecutable", "ApplicationType"};
  EXPECT_EQ(keys, want);
}

TEST(ProcessJoin, WithoutAnAppListTheProcessesComeBackUnchanged) {
  Context ctx = Context::background();
  // A null app list still gives one object per process, but without the app keys, rather than with
  // empty ones.
  auto j = mapProcessesToApps(ctx, nullptr, {proc(3, "A", "A")});
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["Pid"], 3);
  EXPECT_FALSE(j[0].contains("CFBundleExecutable"));
}

TEST(AppLaunch, ExecutableNamesAndPaths) {
  // A trailing slash is ignored before the last segment is taken. An empty path gives "." and the
  // root gives "/", so the result is never empty in these cases.
  EXPECT_EQ(appExecutableName(app("a", "", "/var/b/Foo.app/")), "Foo");
  EXPECT_EQ(appExecutableName(app("a", "", "")), ".");
  EXPECT_EQ(appExecutableName(app("a", "", "/")), "/");
  EXPECT_EQ(trimDevicePathPrefix("/private/var/a"), "/var/a");
  // The prefix is cut only as a whole path segment; "/privateer" merely starts with the same
  // letters.
  EXPECT_EQ(trimDevicePathPrefix("/privateer/a"), "/privateer/a");
  EXPECT_EQ(trimDevicePathPrefix("/var/a"), "/var/a");
}

TEST(AppLaunch, ProcessMatchesAppByNameOrBundlePath) {
  AppRecord a = app("com.a", "Foo", "/var/c/Foo.app");
  EXPECT_TRUE(processMatchesApp(proc(1, "Foo", ""), a, "Foo"));
  EXPECT_TRUE(processMatchesApp(proc(1, "x", "Foo"), a, "Foo"));
  EXPECT_TRUE(processMatchesApp(proc(1, "Bar", "/private/var/c/Foo.app/Bar"), a, "Foo"));
  // The process is named "Foo" yet does not match: its RealAppName is a path outside the bundle,
  // and that outweighs Name. In the next check the app has no bundle path, so a path cannot match
  // it either, even with "Foo" as its last segment.
  EXPECT_FALSE(processMatchesApp(proc(1, "Foo", "/var/c/Foo.appx/Foo"), a, "Foo"));
  EXPECT_FALSE(processMatchesApp(proc(1, "Foo", "/var/c/Foo.app/Foo"), app("com.a", "Foo"), "Foo"));
}

TEST(AppLaunch, MajorVersionOfTheDevice) {
  struct Case {
    const char* version;
    // Blanks around the version are dropped and the part before the first dot must be all digits,
    // so " 18.5 " gives 18 while "1a.2" gives nothing instead of 1.
    std::optional<int> major;
  } cases[] = {{"26.0", 26}, {" 18.5 ", 18}, {"17", 17}, {"x", std::nullopt}, {"", std::nullopt}, {"1a.2", std::nullopt}};
  for (const auto& c : cases) {
    DeviceHandle h;
    h.Properties.ProductVersion = c.version;
    EXPECT_EQ(deviceMajorVersion(&h), c.major) << c.version;
  }
  EXPECT_EQ(deviceMajorVersion(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tovrax::workbench
