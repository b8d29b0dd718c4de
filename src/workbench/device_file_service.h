// The bound DeviceFileService (the page's `deviceFile`): the device's user files through the file
// service, any device path by name through the developer tools, and the crash-report area.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/envelope.h"
#include "base/context.h"
#include "base/error.h"
#include "services/afc.h"

namespace tovrax::workbench {

// A report the area will not hand out: a synced copy, a link leaving the area, or one the device
// refuses (status 10). Multi-report calls count it out instead of failing.
inline const Sentinel errCrashReportSkipped{"crash report skipped"};
inline const Sentinel errCrashReportNotFound{"crash report not found"};
// A device entry whose base name names no file of its own ("", ".", "..", "/"): joined to a local
// folder it would be that folder or its parent.
inline const Sentinel errNoEntryName{"device entry has no file name"};

// Message ids the page looks for.
inline constexpr std::string_view kCrashReportUsbRequiredId = "crashreport_usb_required";
inline constexpr std::string_view kCrashReportRemoveAllSkippedId = "crashreport_remove_all_skipped";
inline constexpr std::string_view kCrashReportSaveAllSkippedId = "crashreport_save_all_skipped";
inline constexpr std::string_view kFileTypeErrorId = "file_type_error";

// True for the names the viewer shows (extension compared case-sensitively).
bool isViewableReport(std::string_view path);
// The base name of a device path for a local copy; errNoEntryName when it has none.
Result<std::string> deviceBaseName(std::string_view devicePath);

// The path to read instead when reading `path` failed: a relative link's target, or for a
// "-latest" name the newest ".log" of the same folder and prefix.
Result<std::string> resolveCrashReportPath(AfcClient& client, std::string_view path);
// Copies one report to localPath (its folder must exist), through links and "-latest" names.
// `ctx` bounds only the device lookup and dial.
Status pullDeviceFile(const Context& ctx, std::string_view devicePath, const std::string& localPath);

class DeviceFileService {
 public:
  app::ResultEnvelope ListDirAfc(std::string path);
  app::ResultEnvelope ListDir(std::string path);
  app::ResultEnvelope MakeDir(std::string path);
  app::ResultEnvelope Remove(std::vector<std::string> paths);
  app::ResultEnvelope RemoveEmptyDir(std::string path);
  app::ResultEnvelope FileToPC(std::vector<std::string> devicePaths, std::string localDir);
  app::ResultEnvelope FileToMobile(std::string deviceFolder, std::vector<std::string> localPaths);

  app::ResultEnvelope CrashReportCollect();
  app::ResultEnvelope CrashReportList(std::string folder, std::string pattern);
  app::ResultEnvelope CrashReportRemove(std::vector<std::string> paths);
  app::ResultEnvelope CrashReportSave(std::vector<std::string> paths, std::string localFolder);
  app::ResultEnvelope ReportFileView(std::string path);
};

}  // namespace tovrax::workbench
