#include "app/envelope.h"

#include "app/catalogue.h"
#include "app/error_texts.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

// Most specific first: the first hit wins. Patterns are matched against the whole wrapped text
// ("context: context: cause"), so a cause deep in the chain is still found.
constexpr ErrorRule kErrorRules[] = {
    // MobileBackup domain codes the device's backup service reports (see mobileBackupErrorText).
    {"MBErrorDomain_208_backup_password_missing", "MBErrorDomain_208_backup_password_missing"},
    {"MBErrorDomain/208", "MBErrorDomain_208"},
    {"MBErrorDomain/207", "MBErrorDomain_207"},
    {"MBErrorDomain/211", "MBErrorDomain_211"},
    {"MBErrorDomain/100", "MBErrorDomain_100"},
    {"MBErrorDomain/104", "MBErrorDomain_104"},

    // Catalogue ids that our own modules raise as error texts, also when wrapped with context.
    {"backup_password_required", "backup_password_required"},
    {"backup_password_wrong", "backup_password_wrong"},
    {"backup_encryption_state_unknown", "backup_encryption_state_unknown"},
    {"backup_disk_full", "backup_disk_full"},
    {"backup_device_disconnected", "backup_device_disconnected"},
    {"backup_service_busy", "backup_service_busy"},
    {"backup_service_restart", "backup_service_restart"},
    {"backup_extract_failed", "backup_extract_failed"},
    {"partial_backup_empty", "partial_backup_empty"},
    {"restore_record_incomplete", "restore_record_incomplete"},
    {"restore_partial_not_supported", "restore_partial_not_supported"},
    {"restore_record_type_unknown", "restore_record_type_unknown"},
    {"restore_snapshot_not_finished", "restore_snapshot_not_finished"},
    {"restore_product_type_mismatch", "restore_product_type_mismatch"},
    {"restore_interrupted", "restore_interrupted"},
    {"backup_timeout_no_progress", "backup_timeout_no_progress"},
    {"backup_timeout_keepalive_unavailable", "backup_timeout_keepalive_unavailable"},
    {"backup_timeout_keepalive_lost", "backup_timeout_keepalive_lost"},
    {"backup_device_detached", "backup_device_detached"},
    {"backup_operation_superseded", "backup_operation_superseded"},
    {"lockdown_timeout", "lockdown_timeout"},
    {"backup_unpack_no_tree", "backup_unpack_no_tree"},
    {"backup_record_invalid", "backup_record_invalid"},
    {"backup_record_path_empty", "backup_record_path_empty"},
    {"backup_record_not_found", "backup_record_not_found"},
    {"restore_status_unreadable", "restore_status_unreadable"},
    {"backup_file_refused", "backup_file_refused"},
    {"restore_device_encrypted", "restore_device_encrypted"},
    {"update_already_running", "update_already_running"},
    {"update_not_newer", "update_not_newer"},
    {"update_unavailable", "update_unavailable"},
    {"update_unsupported_here", "update_unsupported_here"},
    {"update_download_failed", "update_download_failed"},
    {"update_checksum_mismatch", "update_checksum_mismatch"},
    {"update_apply_failed", "update_apply_failed"},
    {"powerlog_usb_required", "powerlog_usb_required"},
    {"powerlog_data_dir_missing", "powerlog_data_dir_missing"},
    {"powerlog_no_plsql_data", "powerlog_no_plsql_data"},
    {"crashreport_usb_required", "crashreport_usb_required"},
    {"crashreport_remove_all_skipped", "crashreport_remove_all_skipped"},
    {"crashreport_save_all_skipped", "crashreport_save_all_skipped"},
    {"file_type_error", "file_type_error"},
    {"file_name_invalid", "file_name_invalid"},
    {"file_name_exists", "file_name_exists"},
    {"profile_remove_fail", "profile_remove_fail"},
    {"profile_unknown", "profile_unknown"},
    {"descFile_missing", "descFile_missing"},
    {"ddi_too_old", "ddi_too_old"},
    {"amfi_reveal_prohibited", "amfi_reveal_prohibited"},
    {"proc_uninstalled_app", "proc_uninstalled_app"},
    {"app_not_launchable", "app_not_launchable"},
    {"location_invalid", "location_invalid"},
    {"monitor_file_too_large", "monitor_file_too_large"},
    {"export_type_unsupported", "export_type_unsupported"},
    {"export_no_data", "export_no_data"},
    {"export_file", "export_file"},
    {"monitor_folder_invalid", "monitor_folder_invalid"},
    {"monitor_record_unsaved", "monitor_record_unsaved"},
    {"monitor_record_pending", "monitor_record_pending"},
    {"dev_service_fail", "dev_service_fail"},
    {"device_select_fail", "device_select_fail"},
    {"dev_mode", "dev_mode"},
    {"geocoder_not_set", "geocoder_not_set"},
    {"geocode_unusable", "geocode_unusable"},
    {"screenshot_busy", "screenshot_busy"},
    {"ddi_device_locked", "ddi_device_locked"},
    {"chip_id_unknown", "chip_id_unknown"},
    {"profile_file_too_large", "profile_file_too_large"},
    {"profile_download_not_set", "profile_download_not_set"},

    // A configuration profile the device refused; the device's own reason follows in the text.
    {"profile service: install refused", "profile_install_refused"},

    // Fixed texts of the modules above the shell (error_texts.h).
    {kRecordFileTooLargeText, "monitor_file_too_large"},
    {kNoDeviceSelectedText, "not_select_device"},
    {kConsoleServiceErrorText, "console_log_disconnected"},
    {kBackupOperationErrorText, "backup_process_failed"},
    {kDataDirNotSetText, "config_incomplete"},
    {kInvalidDeviceNameText, "file_name_invalid"},

    // Error words of the device's lockdown service.
    {"PasswordProtected", "unlocked"},
    {"PairingDialogResponsePending", "pair_pending"},
    {"UserDeniedPairing", "pair_pending"},
    {"InvalidHostID", "pair_stale"},
    {"SessionInactive", "Lockdown_connection_failed"},

    // Developer services the device does not offer until its developer disk image is mounted.
    {"service unavailable: \"com.apple.instruments", "dev_service_fail"},
    {"service unavailable: \"com.apple.mobile.screenshotr", "dev_service_fail"},
    {"service unavailable: \"com.apple.dt.", "dev_service_fail"},
    {"service unavailable", "connection_exception"},

    // The device list and the host's multiplexer daemon.
    {"device not found", "device_select_fail"},
    {"pair record not found", "pair_pending"},
    {"usbmux: cannot reach the USB multiplexer daemon", "ideviceService_fail"},
    {"/var/run/usbmuxd", "ideviceService_fail"},
    {"usbmuxd", "ideviceService_fail"},

    // SQLite's words for a file of a tree that is no database, or a damaged one.
    {"file is not a database", "backup_database_damaged"},
    {"database disk image is malformed", "backup_database_damaged"},

    // Host and device file systems.
    {"no space left on device", "backup_disk_full"},
    {"permission denied", "file_remove_PermDenied"},
    {"afc: object exists", "file_name_exists"},

    // Remote services over HTTP.
    {"Timeout was reached", "network_anomaly"},
    {"resolve host", "network_anomaly"},
    {"no such host", "network_anomaly"},
    {"Couldn't connect to server", "network_anomaly"},
    {"network is unreachable", "network_anomaly"},
    {"unsupported protocol scheme", "url_error"},
    {"URL using bad/illegal format", "url_error"},

    // Time limits.
    {"i/o timeout", "timeout"},
    {"context deadline exceeded", "timeout"},
    {"timed out", "timeout"},

    // Lockdown sessions in general, then lost connections.
    {"lockdown", "Lockdown_connection_failed"},
    {"connection refused", "connection_exception"},
    {"connection reset by peer", "connection_exception"},
    {"broken pipe", "connection_exception"},
    {"use of closed network connection", "connection_exception"},
    {"unexpected EOF", "connection_exception"},
    {"EOF", "connection_exception"},
};

}  // namespace

ResultEnvelope success(nlohmann::ordered_json data) { return ResultEnvelope{0, std::move(data), {}}; }

std::span<const ErrorRule> errorRules() { return kErrorRules; }

ResultEnvelope translateErrorText(std::string_view text) {
  std::string message;
  bool matched = false;
  for (const ErrorRule& rule : kErrorRules) {
    if (text.find(rule.pattern) != std::string_view::npos) {
      message = Localize(rule.messageId);
      matched = true;
      break;
    }
  }
  // No rule: the text itself may be a catalogue id; otherwise Localize hands it back unchanged.
  if (!matched) message = Localize(text);
  return ResultEnvelope{1, message, std::string(text)};
}

ResultEnvelope TranslateError(const Error& err) { return translateErrorText(err.text()); }
ResultEnvelope TranslateError() { return translateErrorText(""); }

ResultEnvelope pendingFailure(std::string_view qualifiedMethod) {
  return TranslateError(Error(std::string(qualifiedMethod) + " is not available in this build"));
}

std::optional<ResultEnvelope> refuseTreeRoot(std::string_view root) {
  if (auto st = checkTreeRoot(root); !st) return TranslateError(st.error());
  return std::nullopt;
}

std::optional<ResultEnvelope> refusePathArgument(std::string_view path) {
  if (auto st = checkPathText(path); !st) return TranslateError(st.error());
  return std::nullopt;
}

}  // namespace tovrax::app
