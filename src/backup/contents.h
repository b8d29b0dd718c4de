// What a record and its extracted tree hold: the record's apps and whether each has data, the
// data types the tree holds, and the checks every method that takes such a path from the page
// makes first.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::backup {

class BackupService;

struct BackupApp {
  std::string Name, BundleID;
  bool HasData = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("Name", &BackupApp::Name), rec::field("BundleID", &BackupApp::BundleID),
                      rec::field("HasData", &BackupApp::HasData)};
  }
};

// A failure whose Data and Error are both the catalogue text of id.
app::ResultEnvelope refuseMessage(std::string_view id);
// The page-given record (a trailing "_unback" cut) after the record check, and its extracted tree.
Result<std::filesystem::path> checkedRecordPath(const BackupService& s, std::string_view path);
Result<std::filesystem::path> checkedTreePath(const BackupService& s, std::string_view path);
// The failure answer of a path the record check refused.
app::ResultEnvelope refuseLocalized(const Error& e);

// The installed-app names the service keeps, or, while it keeps none, those of the selected device.
std::pair<std::map<std::string, std::string>, std::set<std::string>> installedAppNameMap(const BackupService& s);

bool isIgnorableFileName(std::string_view name);
// Whether root/<name> holds a file that is not ignorable (symbolic links are not followed).
bool dirHasFiles(const std::filesystem::path& root, std::string_view name);
// Apps first whose bundle id is installed, then by lower-cased name.
void sortBackupApps(std::vector<BackupApp>& apps, const std::set<std::string>& installed);

// The data-type keys the tree holds, in probe order, each once.
std::vector<std::string> availableTypes(const std::filesystem::path& tree);

}  // namespace tovrax::backup
