/*
 * Checks the workbench's device path rules, the filter for directory entries and the opening of
 * the crash report service, all without a device. The path and name cases are tables run through
 * one loop, and a failing row prints its input. Entries are built in memory, and a dial function
 * set on the handle stands in for the connection.
 */
#include "workbench/file_area.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrax::workbench {
namespace {

TEST(NormalizeDevicePath, RootsEveryFormAtDotSlash) {
  struct Case {
    const char* in;
    const char* relative;
    const char* absolute;
  } cases[] = {
      {"", ".", "/"},
      {".", ".", "/"},
      {"/", ".", "/"},
      {"./", ".", "/"},
      {"  \t", ".", "/"},
      {" DCIM ", "./DCIM", "/DCIM"},
      {"/DCIM/100APPLE", "./DCIM/100APPLE", "/DCIM/100APPLE"},
      {"./DCIM", "./DCIM", "/DCIM"},
      {"DCIM/a.jpg", "./DCIM/a.jpg", "/DCIM/a.jpg"},
      {"//x", ".//x", "//x"},
  };
  // Input is trimmed first, and the absolute form is the relative one without its dot: "./DCIM"
  // gives "/DCIM". The root is the exception, "." against "/". Only one leading slash is absorbed,
  // so "//x" keeps both after the dot.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeDevicePath(c.in), c.relative) << '"' << c.in << '"';
    EXPECT_EQ(normalizeAbsoluteDevicePath(c.in), c.absolute) << '"' << c.in << '"';
  }
}

// The suffix is matched on the last path element after trimming spaces and a trailing slash, so
// "a.synced/b.ips" is judged by "b.ips" and is false.
TEST(IsSyncedReportName, LastElementInAnyCase) {
  struct Case {
    const char* path;
    bool synced;
  } cases[] = {
      {"a.ips.synced", true},   {"./Retired/A.IPS.SYNCED", true}, {"x.Synced/", true}, {" x.synced ", true},
      {"a.synced/b.ips", false}, {"a.ips", false},                {"", false},         {"/", false},
      {".synced", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSyncedReportName(c.path), c.synced) << c.path;
}

TEST(AfcIsDirectoryOrLink, SkipsSyncedCopiesAndAbsoluteLinksOnly) {
  auto entry = [](std::string name, std::string_view type, std::string target = "") {
    return AfcFileInfo{.Name = std::move(name), .Type = std::string(type), .LinkTarget = std::move(target)};
  };
  EXPECT_TRUE(afcIsDirectoryOrLink(entry("a.ips.synced", afc::kTypeFile)));
  EXPECT_TRUE(afcIsDirectoryOrLink(entry("l", afc::kTypeLink, "  /var/mobile/x.ips")));
  EXPECT_FALSE(afcIsDirectoryOrLink(entry("l", afc::kTypeLink, "Retired/x.ips")));
  // A blank target trims to nothing, so it does not count as absolute.
  EXPECT_FALSE(afcIsDirectoryOrLink(entry("l", afc::kTypeLink, "   ")));
  // Only a link's target counts; a folder or file carrying a target text is kept.
  EXPECT_FALSE(afcIsDirectoryOrLink(entry("d", afc::kTypeDir, "/x")));
  EXPECT_FALSE(afcIsDirectoryOrLink(entry("Retired", afc::kTypeDir)));
}

TEST(OpenAfcForDevice, DialsTheCrashReportAreaAndPassesFailuresThrough) {
  // A handle with no dial function must give this specific error, which callers can tell from a
  // device's refusal.
  DeviceHandle none;
  auto missing = openAfcForDevice(Context::background(), none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNoServiceDialer));

  std::string asked;
  DeviceHandle h;
  h.SetDialFunc([&](const Context&, const DeviceHandle&, std::string_view service,
                    const DialOptions&) -> Result<ServiceConnPtr> {
    asked = std::string(service);
    return fail("refused by device");
  });
  auto refused = openAfcForDevice(Context::background(), h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(asked, afc::kCrashReportServiceName);
  EXPECT_EQ(refused.error().text(), "refused by device");
}

}  // namespace
}  // namespace tovrax::workbench
