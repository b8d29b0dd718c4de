#include "backup/lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "backup/backup_protocol.h"
#include "plist/archived_classes.h"
#include "plist/plist.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
namespace {

using plist::Value;
using plist::ValuePtr;

plist::Date nowDate() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return plist::Date::fromUnix(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000));
}

// Created with 0666 before the process's mask, as the device's own files are. An existing file is
// removed first rather than truncated: a device folder made from an older record shares its files
// through hard links, and writing through one would change that record.
Status writeWhole(const fs::path& path, ByteView data) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(sysError("remove " + path.string(), errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(sysError("create " + path.string(), errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("write " + path.string(), e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok();
}

Status writePlist(const fs::path& path, const ValuePtr& v, plist::PlistFormat form) {
  auto bytes = plist::EncodePlistBytes(v, form);
  if (!bytes) return fail(wrap("encode " + path.filename().string(), std::move(bytes).error()));
  return writeWhole(path, *bytes);
}

}  // namespace

std::string newUpperUuid() {
  std::string s = plist::uuidText(plist::newRandomUuid());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

ValuePtr appEntryForInfoPlist(const std::vector<AppRecord>& apps) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (const auto& a : apps) {
    if (a.bundleIdentifier.empty() || a.sinfData.empty() || a.metadata.empty()) continue;
    keys.push_back(a.bundleIdentifier);
    values.push_back(Value::dict({{proto::kAppSinf, a.sinfData}, {proto::kAppMetadata, a.metadata}}));
  }
  return Value::dict(std::move(keys), std::move(values));
}

ValuePtr buildInfoDict(const DeviceInfoFields& d, const std::vector<AppRecord>& apps,
                       std::vector<std::string> fileNames, std::vector<ValuePtr> fileContents) {
  std::vector<ValuePtr> installed;
  for (const auto& a : apps)
    if (!a.bundleIdentifier.empty()) installed.push_back(Value::string(a.bundleIdentifier));
  std::string upper = d.udid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Value::dict({
      {proto::kInfoTargetType, proto::kInfoTargetTypeDevice},
      {proto::kInfoTargetIdentifier, d.udid},
      {proto::kInfoUniqueIdentifier, upper},
      {proto::kInfoSerialNumber, d.serialNumber},
      {proto::kInfoDeviceName, d.name},
      {proto::kInfoDisplayName, d.name},
      {proto::kInfoProductType, d.productType},
      {proto::kInfoProductVersion, d.productVersion},
      {proto::kInfoBuildVersion, d.buildVersion},
      {proto::kInfoVersion, proto::kInfoVersionValue},
      {proto::kInfoGuid, newUpperUuid()},
      {proto::kInfoLastBackupDate, nowDate()},
      {proto::kInfoApplications, appEntryForInfoPlist(apps)},
      {proto::kInfoInstalledApplications, Value::array(std::move(installed))},
      {proto::kInfoFiles, Value::dict(std::move(fileNames), std::move(fileContents))},
      {proto::kInfoSettings, Value::emptyDict()},
  });
}

Status writeInfoPlist(const fs::path& path, const ValuePtr& dict) {
  return writePlist(path, dict, plist::PlistFormat::Xml);
}

Status writeStatusPlist(const fs::path& path, bool full) {
  return writePlist(path,
                    Value::dict({{proto::kStatusBackupState, proto::kStatusStateNew},
                                 {proto::kStatusDate, nowDate()},
                                 {proto::kStatusIsFullBackup, full},
                                 {proto::kStatusVersion, proto::kStatusVersionValue},
                                 {proto::kStatusSnapshotState, proto::kStatusSnapshotFinished},
                                 {proto::kStatusUuid, newUpperUuid()}}),
                    plist::PlistFormat::Binary);
}

Status writeEmptyManifestPlist(const fs::path& path) {
  return writePlist(path, Value::emptyDict(), plist::PlistFormat::Binary);
}

bool isMissing(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) < 0 && errno == ENOENT;
}

}  // namespace tovrax::backup
