/*
 * Reads permissions, calls and browser data from an extracted tree's databases. Each query
 * describes its file, SQL and row mapping in a ReaderQuery and leaves the reading to readTree;
 * permissions then gain app names and bookmarks lose duplicates. The time helpers turn stored
 * device times into Unix seconds. The app-name provider is the only shared mutable state, guarded
 * by a mutex, and has to be set before a permission query for names to appear.
 */
#include "readers/system.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <set>

#include "app/catalogue.h"
#include "base/numbers.h"
#include "export/names.h"
#include "readers/callhistory_db.h"
#include "readers/frame.h"
#include "readers/safari_db.h"
#include "readers/tcc_db.h"

namespace tovrax::readers {
namespace {

// Seconds added to a stored device time to get Unix time.
constexpr int64_t kDeviceEpoch = 978307200;

// Guards gProvider, which may be replaced while another thread is asking for names.
std::mutex gProviderMu;
InstalledAppNames gProvider;

std::vector<std::string> libraryPath(std::string_view folder, std::string_view file) {
  return {"var", "mobile", "Library", std::string(folder), std::string(file)};
}

}  // namespace

// A stored 100 becomes 978307300. A value with no whole 64-bit form, or one so large that the
// addition would overflow, gives the device epoch itself. The limit is tested before adding
// because signed overflow is undefined.
int64_t deviceTimeToUnix(double stored) {
  auto whole = wholeInt64(stored);
  if (!whole || *whole > std::numeric_limits<int64_t>::max() - kDeviceEpoch) return kDeviceEpoch;
  return *whole + kDeviceEpoch;
}

// For times where nothing stored must stay 0 instead of turning into the device epoch. Negative
// values and NaN also give 0, since neither is greater than 0.
int64_t deviceTimeOrZero(double stored) { return stored > 0 ? deviceTimeToUnix(stored) : 0; }

std::string localFileStamp() { return exporter::fileStamp(); }

void setInstalledAppNamesProvider(InstalledAppNames provider) {
  std::lock_guard lock(gProviderMu);
  gProvider = std::move(provider);
}

// Copies the provider under the lock and calls the copy, so a slow provider does not block a
// replacement. With none set the map is empty.
std::map<std::string, std::string> installedAppNames() {
  InstalledAppNames p;
  {
    std::lock_guard lock(gProviderMu);
    p = gProvider;
  }
  // Called outside the lock: the provider may ask a device.
  return p ? p() : std::map<std::string, std::string>{};
}

Result<std::vector<PermissionGrant>> queryPermissions(const std::filesystem::path& root) {
  const ReaderQuery<PermissionGrant> q{libraryPath(tcc::kFolder, tcc::kFile), std::string(tcc::kQuery),
                                       [](const db::Statement& r) -> std::optional<PermissionGrant> {
                                         // The client name starts empty and is filled in below; it
                                         // stays empty for clients the provider does not know.
                                         return PermissionGrant{r.text(0), r.text(1), "", r.int64(2), r.int64(3)};
                                       },
                                       tcc::kMissingTable};
  auto grants = TRY(readTree(root, q));
  // With no grants there is nothing to name, so the provider is not called.
  if (grants.empty()) return grants;
  auto names = installedAppNames();
  for (auto& g : grants)
    if (auto it = names.find(g.client); it != names.end()) g.clientName = it->second;
  return grants;
}

Result<std::vector<CallRecord>> queryCallHistory(const std::filesystem::path& root) {
  const ReaderQuery<CallRecord> q{libraryPath(callhistory::kFolder, callhistory::kFile),
                                  std::string(callhistory::kQuery),
                                  [](const db::Statement& r) -> std::optional<CallRecord> {
                                    // The address is stored as bytes, often NUL-terminated.
                                    Bytes b = r.blob(1);
                                    std::string address(b.begin(), b.end());
                                    while (!address.empty() && address.back() == '\0') address.pop_back();
                                    // Converting NaN or infinity to an integer is undefined, so
                                    // those become 0. Fractions are cut off: 12.9 seconds is kept
                                    // as 12.
                                    double duration = r.real(4);
                                    return CallRecord{r.int64(0),
                                                      std::move(address),
                                                      r.text(2),
                                                      deviceTimeOrZero(r.real(3)),
                                                      std::isfinite(duration) ? static_cast<int64_t>(duration) : 0,
                                                      r.int64(5),
                                                      r.int64(6),
                                                      r.int64(7)};
                                  },
                                  kMissingSchema};
  return readTree(root, q);
}

// Drops bookmarks that repeat both title and address. Rows arrive ordered by id, so the one with
// the lowest id is kept.
Result<std::vector<SafariBookmark>> querySafariBookmarks(const std::filesystem::path& root) {
  const ReaderQuery<SafariBookmark> q{libraryPath(safari::kFolder, safari::kBookmarksFile),
                                      std::string(safari::kBookmarksQuery),
                                      [](const db::Statement& r) -> std::optional<SafariBookmark> {
                                        return SafariBookmark{r.int64(0), r.text(1), r.text(2)};
                                      },
                                      {}};
  auto all = TRY(readTree(root, q));
  std::vector<SafariBookmark> out;
  // Keys are title and address joined by a NUL, so that "ab" with "c" and "a" with "bc" stay
  // different.
  std::set<std::string> seen;
  for (auto& b : all)
    if (seen.insert(b.title + '\0' + b.url).second) out.push_back(std::move(b));
  return out;
}

Result<std::vector<SafariHistoryItem>> querySafariHistory(const std::filesystem::path& root) {
  const ReaderQuery<SafariHistoryItem> q{libraryPath(safari::kFolder, safari::kHistoryFile),
                                         std::string(safari::kHistoryQuery),
                                         [](const db::Statement& r) -> std::optional<SafariHistoryItem> {
                                           // Uses the plain conversion, so a visit time of 0 shows
                                           // as the device epoch, not as 0 as in the call list.
                                           return SafariHistoryItem{r.int64(0), r.text(1), r.text(2),
                                                                    deviceTimeToUnix(r.real(3))};
                                         },
                                         {}};
  return readTree(root, q);
}

Result<std::vector<SafariTab>> querySafariTabs(const std::filesystem::path& root) {
  const ReaderQuery<SafariTab> q{libraryPath(safari::kFolder, safari::kTabsFile), std::string(safari::kTabsQuery),
                                 [](const db::Statement& r) -> std::optional<SafariTab> {
                                   return SafariTab{r.int64(0), r.text(1), r.text(2), r.text(3), r.int64(4), r.int64(5)};
                                 },
                                 kMissingSchema};
  return readTree(root, q);
}

// Call types outside the three known ones get the general label, so a new value still has a text.
std::string callTypeLabel(int64_t callType) {
  switch (callType) {
    case callhistory::kPhone: return app::Localize("export_call_phone");
    case callhistory::kFaceTimeVideo: return app::Localize("export_call_facetime_video");
    case callhistory::kFaceTimeAudio: return app::Localize("export_call_facetime_audio");
    default: return app::Localize("export_call_other");
  }
}

}  // namespace tovrax::readers
