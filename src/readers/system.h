// Permissions, call history and browser data of an extracted tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace tovrax::readers {

struct PermissionGrant {
  std::string service, client, clientName;
  int64_t authValue = 0, lastModified = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("Service", &PermissionGrant::service), rec::field("Client", &PermissionGrant::client),
                      rec::field("ClientName", &PermissionGrant::clientName),
                      rec::field("AuthValue", &PermissionGrant::authValue),
                      rec::field("LastModified", &PermissionGrant::lastModified)};
  }
  friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;
};

struct CallRecord {
  int64_t id = 0;
  std::string address, name;
  int64_t date = 0, duration = 0, originated = 0, answered = 0, callType = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &CallRecord::id),           rec::field("Address", &CallRecord::address),
                      rec::field("Name", &CallRecord::name),       rec::field("Date", &CallRecord::date),
                      rec::field("Duration", &CallRecord::duration), rec::field("Originated", &CallRecord::originated),
                      rec::field("Answered", &CallRecord::answered), rec::field("CallType", &CallRecord::callType)};
  }
  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

struct SafariBookmark {
  int64_t id = 0;
  std::string title, url;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &SafariBookmark::id), rec::field("Title", &SafariBookmark::title),
                      rec::field("URL", &SafariBookmark::url)};
  }
};

struct SafariHistoryItem {
  int64_t id = 0;
  std::string url, title;
  int64_t visitTime = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &SafariHistoryItem::id), rec::field("URL", &SafariHistoryItem::url),
                      rec::field("Title", &SafariHistoryItem::title),
                      rec::field("VisitTime", &SafariHistoryItem::visitTime)};
  }
};

struct SafariTab {
  int64_t id = 0;
  std::string title, url, folder;
  int64_t hidden = 0, orderIndex = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &SafariTab::id),         rec::field("Title", &SafariTab::title),
                      rec::field("URL", &SafariTab::url),       rec::field("Folder", &SafariTab::folder),
                      rec::field("Hidden", &SafariTab::hidden), rec::field("OrderIndex", &SafariTab::orderIndex)};
  }
};

// Device time (seconds since 2001) as Unix seconds, truncated toward zero.
int64_t deviceTimeToUnix(double stored);
// The same, but 0 when the stored time is not above 0.
int64_t deviceTimeOrZero(double stored);

// The current local date and time for default export file names: "20260101_120000".
std::string localFileStamp();

// Bundle identifier -> display name of the installed apps: the backup service's cached map, or
// the selected device's apps when it has none. The shell sets the provider; until then (and with
// no device) it answers an empty map, so grants carry no names.
using InstalledAppNames = std::function<std::map<std::string, std::string>()>;
void setInstalledAppNamesProvider(InstalledAppNames provider);
std::map<std::string, std::string> installedAppNames();

Result<std::vector<PermissionGrant>> queryPermissions(const std::filesystem::path& root);
Result<std::vector<CallRecord>> queryCallHistory(const std::filesystem::path& root);
Result<std::vector<SafariBookmark>> querySafariBookmarks(const std::filesystem::path& root);
Result<std::vector<SafariHistoryItem>> querySafariHistory(const std::filesystem::path& root);
Result<std::vector<SafariTab>> querySafariTabs(const std::filesystem::path& root);

// The translated label of a stored call type.
std::string callTypeLabel(int64_t callType);

}  // namespace tovrax::readers
