// Fixed error texts that modules above the shell raise so that the error translator shows the
// right message. A module may also raise an error whose text is a catalogue id (wrapped or not):
// the translator recognises the ids listed in its rule table anywhere in the text.
#pragma once

#include <string>
#include <string_view>

namespace tovrax::app {

// No device is selected in the device registry (shown as `not_select_device`).
inline constexpr std::string_view kNoDeviceSelectedText = "no device selected";
// A dropped monitor record file above the size limit (shown as `monitor_file_too_large`).
inline constexpr std::string_view kRecordFileTooLargeText = "record file too large";
// The console service failed (shown as `console_log_disconnected`).
inline constexpr std::string_view kConsoleServiceErrorText = "console service failed";
// A backup operation failed (shown as `backup_process_failed`).
inline constexpr std::string_view kBackupOperationErrorText = "backup operation failed";
// The settings hold no data directory (shown as `config_incomplete`).
inline constexpr std::string_view kDataDirNotSetText = "data directory is not set";
// A device name that cannot name a folder (shown as `file_name_invalid`).
inline constexpr std::string_view kInvalidDeviceNameText = "invalid device name";
inline constexpr std::string_view kEmptyDeviceNameText = "invalid device name: the name is empty";

// The text of an error the device's backup service reports with a MobileBackup domain code,
// e.g. "MBErrorDomain/208: <device text>". Codes 100, 104, 207, 208 and 211 have messages of
// their own.
inline std::string mobileBackupErrorText(long long code, std::string_view deviceText) {
  std::string s = "MBErrorDomain/" + std::to_string(code);
  if (!deviceText.empty()) {
    s += ": ";
    s += deviceText;
  }
  return s;
}

}  // namespace tovrax::app
