#include "tables/backup.h"

#include <algorithm>

#include "tables/internal.h"

namespace tovrax::tables {
namespace {

TextMap<std::vector<FileRule>> gFileRules;
TextMap<std::vector<std::string>> gPathRules;
std::vector<PartialBackupCategory> gCategories;
TextMap<std::vector<std::string>> gUnbackFolders;
TextMap<BackupExtraItem> gExtraItems;
TextMap<std::string> gSheetLabels;
std::unique_ptr<re2::RE2> gImageRefPattern;

constexpr const char* kHome = "HomeDomain";

void buildFileRules() {
  TextMap<std::vector<FileRule>> m;
  m.reserve(16);
  m["sms"] = {{kHome, "Library/SMS"}, {"MediaDomain", "Library/SMS"}};
  m["callhistory"] = {{kHome, "Library/CallHistoryDB"}, {"WirelessDomain", "Library/CallHistory"}};
  m["contacts"] = {{kHome, "Library/AddressBook"}};
  m["photos"] = {{"CameraRollDomain", ""}};
  m["safari"] = {{kHome, "Library/Safari"}};
  m["calendar"] = {{kHome, "Library/Calendar"}};
  m["reminders"] = {{"AppDomainGroup-group.com.apple.reminders", "Container_v1"}};
  m["voicememos"] = {{"AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings"}};
  m["tcc"] = {{kHome, "Library/TCC"}};
  m["notes"] = {{kHome, "Library/Notes"},
                {"AppDomainGroup-group.com.apple.notes", ""},
                {"AppDomain-com.apple.mobilenotes", ""}};
  m["health"] = {{"HealthDomain", ""}, {kHome, "Library/Health"}};
  m["accounts"] = {{kHome, "Library/Accounts"}};
  m["keychain"] = {{"KeychainDomain", ""}};
  m["settings"] = {{kHome, "Library/Preferences"},
                   {kHome, "Library/SpringBoard"},
                   {"SystemPreferencesDomain", "SystemConfiguration"},
                   {kHome, "Library/ConfigurationProfiles"},
                   {"ManagedPreferencesDomain", ""},
                   {"KeyboardDomain", ""},
                   {"TonesDomain", ""}};
  m["homekit"] = {{"HomeKitDomain", ""}};
  m["books"] = {{"BooksDomain", ""}};
  gFileRules = std::move(m);
}

void buildPathRules() {
  TextMap<std::vector<std::string>> m;
  m.reserve(16);
  m["sms"] = {"/var/mobile/Library/SMS"};
  m["callhistory"] = {"/var/mobile/Library/CallHistoryDB"};
  m["contacts"] = {"/var/mobile/Library/AddressBook"};
  m["photos"] = {"/var/mobile/Media/DCIM", "/var/mobile/Media/PhotoData"};
  m["safari"] = {"/var/mobile/Library/Safari"};
  m["calendar"] = {"/var/mobile/Library/Calendar"};
  m["reminders"] = {"/var/mobile/Library/Reminders"};
  m["voicememos"] = {"/var/mobile/Media/Recordings"};
  m["tcc"] = {"/var/mobile/Library/TCC"};
  m["notes"] = {"/var/mobile/Library/Notes", "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes",
                "/var/mobile/Containers/Data/Application/com.apple.mobilenotes"};
  m["health"] = {"/var/mobile/Library/Health"};
  m["accounts"] = {"/var/mobile/Library/Accounts"};
  m["keychain"] = {"/var/Keychains", "/var/mobile/Library/Keychains"};
  m["settings"] = {"/var/mobile/Library/Preferences",
                   "/var/mobile/Library/SpringBoard",
                   "/var/preferences/SystemConfiguration",
                   "/var/mobile/Library/ConfigurationProfiles",
                   "/var/Managed Preferences/mobile",
                   "/var/mobile/Library/Keyboard",
                   "/var/mobile/Media/iTunes_Control/Ringtones",
                   "/var/mobile/Library/Ringtones"};
  m["homekit"] = {"/var/mobile/Library/homed", "/var/mobile/Library/HomeKit",
                  "/var/mobile/Library/Preferences/com.apple.homed.plist"};
  m["books"] = {"/var/mobile/Media/Books", "/var/mobile/Library/Books",
                "/var/mobile/Media/Purchases"};
  gPathRules = std::move(m);
}

void buildCategories() {
  // Display order of the partial-backup dialog. The labels are message-catalogue ids.
  gCategories = {
      {"sms", "com.apple.MobileSMS", "backup_category_sms", false},
      {"contacts", "com.apple.MobileAddressBook", "backup_category_contacts", false},
      {"photos", "com.apple.mobileslideshow", "backup_category_photos", false},
      {"safari", "com.apple.mobilesafari", "backup_category_safari", false},
      {"callhistory", "com.apple.mobilephone", "backup_category_callhistory", true},
      {"keychain", "com.apple.Passwords", "backup_category_keychain", true},
      {"calendar", "com.apple.mobilecal", "backup_category_calendar", false},
      {"notes", "com.apple.mobilenotes", "backup_category_notes", false},
      {"tcc", "com.apple.Preferences", "backup_category_tcc", false},
      {"reminders", "com.apple.reminders", "backup_category_reminders", false},
      {"voicememos", "com.apple.VoiceMemos", "backup_category_voicememos", false},
      {"books", "com.apple.iBooks", "backup_category_books", false},
      {"accounts", "com.apple.Preferences", "backup_category_accounts", true},
      {"health", "com.apple.Health", "backup_category_health", true},
      {"homekit", "com.apple.Home", "backup_category_homekit", true},
      {"settings", "com.apple.Preferences", "backup_category_settings", true},
  };
}

void buildUnbackFolders() {
  TextMap<std::vector<std::string>> m;
  m.reserve(17);
  m["sms"] = {"var/mobile/Library/SMS"};
  m["contacts"] = {"var/mobile/Library/AddressBook"};
  m["photos"] = {"var/mobile/Media/DCIM", "var/mobile/Media/PhotoData"};
  m["safari"] = {"var/mobile/Library/Safari"};
  m["safari-history"] = {"var/mobile/Library/Safari"};
  m["safari-tabs"] = {"var/mobile/Library/Safari"};
  m["calendar"] = {"var/mobile/Library/Calendar"};
  m["callhistory"] = {"var/mobile/Library/CallHistoryDB"};
  m["notes"] = {"var/mobile/Library/Notes"};
  m["reminders"] = {"var/mobile/Library/Reminders"};
  m["voicememos"] = {"var/mobile/Media/Recordings"};
  m["health"] = {"var/mobile/Library/Health"};
  m["tcc"] = {"var/mobile/Library/TCC"};
  m["installed-apps"] = {"Apps"};
  m["homescreen"] = {"var/mobile/Library/SpringBoard"};
  m["accounts"] = {"var/mobile/Library/Accounts"};
  m["keychain"] = {"var/Keychains"};
  gUnbackFolders = std::move(m);
}

void buildExtraItems() {
  gExtraItems = {
      {"notes", {"com.apple.mobilenotes", "group.com.apple.notes", "notes"}},
      {"reminders", {"com.apple.reminders", "group.com.apple.reminders", "reminders"}},
      {"voicememos", {"com.apple.VoiceMemos", "group.com.apple.VoiceMemos.shared", "VoiceMemos"}},
  };
}

void buildSheetLabels() {
  // Privacy-permission services as the permission database names them, to the catalogue ids of
  // their display names.
  static const std::pair<const char*, const char*> rows[] = {
      {"kTCCServiceAddressBook", "export_tcc_contacts"},
      {"kTCCServiceContactsLimited", "export_tcc_contacts"},
      {"kTCCServiceContactsFull", "export_tcc_contacts"},
      {"kTCCServiceCalendar", "export_tcc_calendar"},
      {"kTCCServiceReminders", "export_tcc_reminders"},
      {"kTCCServicePhotos", "export_tcc_photos"},
      {"kTCCServicePhotosAdd", "export_tcc_photos_add"},
      {"kTCCServiceCamera", "export_tcc_camera"},
      {"kTCCServiceMicrophone", "export_tcc_microphone"},
      {"kTCCServiceMediaLibrary", "export_tcc_media_library"},
      {"kTCCServiceMotion", "export_tcc_motion"},
      {"kTCCServiceBluetoothAlways", "export_tcc_bluetooth"},
      {"kTCCServiceBluetoothPeripheral", "export_tcc_bluetooth"},
      {"kTCCServiceBluetoothWhileInUse", "export_tcc_bluetooth"},
      {"kTCCServiceSpeechRecognition", "export_tcc_speech_recognition"},
      {"kTCCServiceFaceID", "export_tcc_face_id"},
      {"kTCCServiceUserTracking", "export_tcc_user_tracking"},
      {"kTCCServiceWillow", "export_tcc_homekit"},
      {"kTCCServiceSiri", "export_tcc_siri"},
      {"kTCCServiceExposureNotification", "export_tcc_exposure_notification"},
      {"kTCCServiceFocusStatus", "export_tcc_focus_status"},
      {"kTCCServiceNearbyInteraction", "export_tcc_nearby_interaction"},
      {"kTCCServiceKeyboardNetwork", "export_tcc_keyboard_network"},
      {"kTCCServiceLiverpool", "export_tcc_cloudkit"},
      {"kTCCServiceUbiquity", "export_tcc_icloud"},
      {"kTCCServiceShareKit", "export_tcc_sharing"},
      {"kTCCServiceTwitter", "export_tcc_twitter"},
      {"kTCCServiceFacebook", "export_tcc_facebook"},
      {"kTCCServiceSinaWeibo", "export_tcc_sina_weibo"},
      {"kTCCServiceTencentWeibo", "export_tcc_tencent_weibo"},
      {"kTCCServiceLinkedIn", "export_tcc_linkedin"},
      {"kTCCServiceCalls", "export_tcc_calls"},
      {"kTCCServiceMSO", "export_tcc_tv_provider"},
      {"kTCCServiceSensorKitAmbientLightSensor", "export_tcc_sensorkit"},
      {"kTCCServiceUserAvailability", "export_tcc_user_availability"},
      {"kTCCServiceGameCenterFriends", "export_tcc_game_center_friends"},
      {"kTCCServiceWebKitIntelligentTrackingPrevention", "export_tcc_cross_site_tracking"},
      {"kTCCServicePasteboard", "export_tcc_pasteboard"},
  };
  TextMap<std::string> m;
  m.reserve(std::size(rows));
  for (const auto& [k, v] : rows) m.emplace(k, v);
  gSheetLabels = std::move(m);
}

}  // namespace

const TextMap<std::vector<FileRule>>& sysDataFileRules() { return gFileRules; }
const TextMap<std::vector<std::string>>& sysDataPathRules() { return gPathRules; }
const TextMap<std::vector<std::string>>& unbackFolderPaths() { return gUnbackFolders; }
const TextMap<BackupExtraItem>& backupExtraItems() { return gExtraItems; }
const std::vector<PartialBackupCategory>& partialBackupCategories() { return gCategories; }
const TextMap<std::string>& exportSheetLabels() { return gSheetLabels; }
const re2::RE2& exportImageRefPattern() { return detail::requirePattern(gImageRefPattern, "exportImageRefPattern"); }

bool isSysDataKey(std::string_view key) { return find(gFileRules, key) != nullptr; }

bool sysDataFileMatches(std::string_view key, std::string_view domain, std::string_view relativePath) {
  const auto* rules = find(gFileRules, key);
  if (!rules) return false;
  for (const auto& r : *rules) {
    if (r.domain != domain) continue;
    if (r.path.empty() || r.path == relativePath) return true;
    if (relativePath.size() > r.path.size() && relativePath.starts_with(r.path) &&
        relativePath[r.path.size()] == '/')
      return true;
  }
  return false;
}

void appendSysDataPathFilters(std::string_view key, std::vector<std::string>& filters) {
  const auto* paths = find(gPathRules, key);
  if (!paths) return;
  for (const auto& p : *paths) {
    if (p.empty()) continue;
    if (std::find(filters.begin(), filters.end(), p) == filters.end()) filters.push_back(p);
  }
}

std::vector<std::string> unbackFolderCandidates(std::string_view key) {
  if (const auto* c = find(gUnbackFolders, key)) return *c;
  return {"Apps/" + std::string(key)};
}

namespace detail {

Status buildBackupTables() {
  buildFileRules();
  buildPathRules();
  buildCategories();
  buildUnbackFolders();
  buildExtraItems();
  buildSheetLabels();
  return compilePattern(gImageRefPattern, "exportImageRefPattern", R"re(\bsrc="(data:[^"]*)")re");
}

}  // namespace detail
}  // namespace tovrax::tables
