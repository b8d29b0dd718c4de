// The fixed words of reading what a record holds: the manifest database's queries, where an
// extracted tree keeps app containers, the keychain and the accounts, and which files tell that a
// data type is present.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tovrax::backup::rc {

// ---- manifest database (table Files: fileID, domain, relativePath, flags, file) ----
inline constexpr std::string_view kQueryFileCount = "SELECT COUNT(*) FROM Files";
// In the order the plain records' app rows are placed: app domains (?1), then group domains (?2),
// then the others (extensions), each by domain and path; of two rows for one place the first wins.
inline constexpr std::string_view kQueryEncryptedFiles =
    "SELECT fileID, domain, relativePath, file FROM Files ORDER BY CASE WHEN substr(domain, 1, length(?1)) = ?1 "
    "THEN 0 WHEN substr(domain, 1, length(?2)) = ?2 THEN 1 ELSE 2 END, domain, relativePath";
inline constexpr std::string_view kQueryPruneFiles = "SELECT fileID, domain, relativePath, flags FROM Files";
inline constexpr std::string_view kDeleteFile = "DELETE FROM Files WHERE fileID = ?";
inline constexpr std::string_view kQueryFileIDs = "SELECT fileID FROM Files";
inline constexpr std::string_view kQueryDomains = "SELECT DISTINCT domain FROM Files";
// The rows of one app: its own domain, then its group and extension domains by prefix, each by
// domain and path (the order decides which of two rows for one place is taken).
inline constexpr std::string_view kQueryAppFiles =
    "SELECT fileID, relativePath, flags, domain FROM Files WHERE domain = ?1 OR domain LIKE ?2 ESCAPE '\\' "
    "OR domain LIKE ?3 ESCAPE '\\' ORDER BY CASE WHEN domain = ?1 THEN 0 WHEN domain LIKE ?2 ESCAPE '\\' THEN 1 "
    "ELSE 2 END, domain, relativePath";
// By domain and path: of two rows for one place in the tree (two home domains) the first is taken.
inline constexpr std::string_view kQuerySystemFiles =
    "SELECT fileID, domain, relativePath, flags, file FROM Files ORDER BY domain, relativePath";
// Every database file begins with these 16 bytes: a decrypted manifest must too.
inline constexpr std::string_view kSQLiteSignature{"SQLite format 3\0", 16};
// Rows of links: no stored content, skipped by every copy.
inline constexpr int64_t kFlagLink = 4;
inline constexpr int64_t kFlagFile = 1;

// ---- app containers of an extracted tree ----
inline constexpr std::array<std::string_view, 2> kContainerRoots = {"var/mobile/Containers/Data/Application",
                                                                    "var/mobile/Containers/Shared/AppGroup"};
inline constexpr std::string_view kContainerMetadataFile = ".com.apple.mobile_container_manager.metadata.plist";
inline constexpr std::string_view kContainerIdentifierKey = "MCMMetadataIdentifier";

// ---- record contents ----
// Files that never count as an app's data.
inline constexpr std::array<std::string_view, 2> kIgnorableNames = {".DS_Store", kContainerMetadataFile};
inline constexpr std::string_view kIgnorablePrefix = "._";
// An app whose own domain the record lists is kept even when it has no data.
inline constexpr std::string_view kOwnAppDomainPrefix = "AppDomain-";

// Data types and the files that show them, in the page's order; several types have more than one.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypeProbes = {{
    {"sms", "var/mobile/Library/SMS/sms.db"},
    {"contacts", "var/mobile/Library/AddressBook/AddressBook.sqlitedb"},
    {"photos", "var/mobile/Media/PhotoData/Photos.sqlite"},
    {"safari", "var/mobile/Library/Safari/Bookmarks.db"},
    {"safari-history", "var/mobile/Library/Safari/History.db"},
    {"safari-tabs", "var/mobile/Library/Safari/SafariTabs.db"},
    {"safari-tabs", "Apps/com.apple.mobilesafari/Library/Safari/SafariTabs.db"},
    {"calendar", "var/mobile/Library/Calendar/Calendar.sqlitedb"},
    {"callhistory", "var/mobile/Library/CallHistoryDB/CallHistory.storedata"},
    {"callhistory", "var/mobile/Library/CallHistory/call_history.db"},
    {"notes", "Apps/group.com.apple.notes/NoteStore.sqlite"},
    {"notes", "var/mobile/Library/Notes/notes.sqlite"},
    {"voicememos", "Apps/group.com.apple.VoiceMemos.shared/Recordings/CloudRecordings.db"},
    {"voicememos", "var/mobile/Media/Recordings/Recordings.db"},
    {"health", "var/mobile/Library/Health/healthdb_secure.sqlite"},
    {"health", "var/mobile/Library/Health/healthdb.sqlite"},
    {"tcc", "var/mobile/Library/TCC/TCC.db"},
    {"installed-apps", "var/mobile/Library/Caches/com.apple.mobile.installation.plist"},
    {"installed-apps", "var/mobile/Library/MobileInstallation/LastLaunchServicesMap.plist"},
    {"homescreen", "var/mobile/Library/SpringBoard/IconState.plist"},
    {"homescreen", "var/mobile/Library/SpringBoard/DesiredIconState.plist"},
    {"accounts", "var/mobile/Library/Accounts/Accounts3.sqlite"},
    {"keychain", "var/Keychains/keychain-backup.plist"},
}};
inline constexpr std::string_view kKeychainType = "keychain";
// The reminders' stores: Apps/<group>/<container>/Stores/<pattern>.
inline constexpr std::string_view kGlobType = "reminders";
inline constexpr std::array<std::string_view, 3> kGlobFolders = {"group.com.apple.reminders", "Container_v1", "Stores"};
inline constexpr std::string_view kGlobPrefix = "Data-";
inline constexpr std::string_view kGlobSuffix = ".sqlite";

// ---- keychain ----
// <tree>/var/Keychains/keychain-backup.plist
inline constexpr std::array<std::string_view, 3> kKeychainParts = {"var", "Keychains", "keychain-backup.plist"};
inline constexpr int kKeychainItemLimit = 5000;
inline constexpr int kKeychainFlattenLimit = 2000;
inline constexpr uint32_t kKeychainItemVersion = 3;
// Class keys of the keychain list, in reading order.
inline constexpr std::array<std::string_view, 4> kKeychainClasses = {"genp", "inet", "cert", "keys"};
inline constexpr std::string_view kItemData = "v_Data";
inline constexpr std::string_view kAttrService = "svce";
inline constexpr std::string_view kAttrServer = "srvr";
inline constexpr std::string_view kAttrAccount = "acct";
inline constexpr std::string_view kAttrLabel = "labl";
inline constexpr std::string_view kAttrDescription = "desc";
inline constexpr std::string_view kAttrAccessGroup = "agrp";
// Website passwords the browser saved live in this access group.
inline constexpr std::string_view kWebLoginAccessGroup = "com.apple.cfnetwork";
// Markers of item kinds (label and service texts; the data prefix of a property list).
inline constexpr std::string_view kCloudKeyLabelPrefix = "PCS ";
inline constexpr std::string_view kCloudKeyLabelMarker = "ProtectedCloudStorage";
inline constexpr std::string_view kMessagingLabelMarker = "iMessage";
inline constexpr std::string_view kMessagingServiceMarker = "com.apple.ids";
inline constexpr std::string_view kPlistDataPrefix = "bplist00";

// ---- accounts ----
inline constexpr std::array<std::string_view, 5> kAccountsParts = {"var", "mobile", "Library", "Accounts",
                                                                   "Accounts3.sqlite"};
inline constexpr std::string_view kQueryAccounts =
    "SELECT a.Z_PK, a.ZACCOUNTDESCRIPTION, a.ZUSERNAME, a.ZIDENTIFIER, a.ZOWNINGBUNDLEID, "
    "t.ZACCOUNTTYPEDESCRIPTION, t.ZIDENTIFIER, a.ZACTIVE, a.ZAUTHENTICATED, a.ZVISIBLE "
    "FROM ZACCOUNT a LEFT JOIN ZACCOUNTTYPE t ON a.ZACCOUNTTYPE = t.Z_PK ORDER BY a.Z_PK";
// A database of another layout: an empty answer, not a failure.
inline constexpr std::array<std::string_view, 2> kAccountsSchemaPhrases = {"no such table", "no such column"};

}  // namespace tovrax::backup::rc
