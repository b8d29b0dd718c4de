// The device-information service of the developer-tools server: running processes, hardware and
// network descriptions, the attributes the system monitor samples, directory listings; and the
// converters of reply values shared by the clients of several services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"
#include "plist/archived_classes.h"

namespace tovrax::dtx {

struct ProcessInfo {
  bool IsApplication = false;
  std::string Name;
  uint64_t Pid = 0;
  std::string RealAppName;
  plist::ArchivedDate StartDate;

  static constexpr auto fields() {
    return std::tuple{rec::field("IsApplication", &ProcessInfo::IsApplication), rec::field("Name", &ProcessInfo::Name),
                      rec::field("Pid", &ProcessInfo::Pid), rec::field("RealAppName", &ProcessInfo::RealAppName),
                      rec::field("StartDate", &ProcessInfo::StartDate)};
  }
};

class DeviceInfoService {
 public:
  Result<std::vector<ProcessInfo>> ProcessList();
  Result<plist::ArchiveDict> HardwareInformation();
  Result<plist::ArchiveDict> NetworkInformation();
  Result<DtxValues> SysmonSystemAttributes();
  Result<DtxValues> SysmonProcessAttributes();
  Result<std::vector<std::string>> DirectoryListingForPath(const std::string& path);

  DtxChannelPtr channel;
  DevToolsConnection* connection = nullptr;

 private:
  Result<DtxValues> attributeList(std::string_view selector);
};
using DeviceInfoServicePtr = std::unique_ptr<DeviceInfoService>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<DeviceInfoServicePtr> openDeviceInfoService(DevToolsConnection& devTools);

// Records of the dictionaries among the values; other values are skipped, mistyped keys left default.
std::vector<ProcessInfo> processInfoList(const DtxValues& values);
// The one dictionary a reply must carry.
Result<plist::ArchiveDict> replyDictionary(const DtxMessage& reply);

// Numbers of any width from a reply; negative values do not convert to unsigned.
std::optional<uint64_t> toUint64(const DtxValue& v);
std::optional<double> toFloat64(const DtxValue& v);
// An integer from any number: unsigned first, else a real truncated toward zero; 0 otherwise.
int64_t dictNumber(const DtxValue& v);
Result<uint64_t> requireUint64(const plist::ArchiveDict& d, std::string_view key);
Result<double> requireFloat64(const plist::ArchiveDict& d, std::string_view key);
Result<plist::ArchiveDict> requireDict(const plist::ArchiveDict& d, std::string_view key);

}  // namespace tovrax::dtx
