// Words of the device's backup service: the device-link messages it speaks, the keys of its
// requests and replies, the bookkeeping files of its backup folder and the sync-lock words. Shared
// by the host side and the simulated device.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "services/notification_protocol.h"

namespace tovrax::backup::proto {

inline constexpr std::string_view kServiceName = "com.apple.mobilebackup2";

// Device-link framing words.
inline constexpr std::string_view kVersionExchange = "DLMessageVersionExchange";
inline constexpr std::string_view kVersionsOk = "DLVersionsOk";
inline constexpr std::string_view kDeviceReady = "DLMessageDeviceReady";
inline constexpr std::string_view kProcessMessage = "DLMessageProcessMessage";
inline constexpr std::string_view kStatusResponse = "DLMessageStatusResponse";
inline constexpr std::string_view kDisconnect = "DLMessageDisconnect";
inline constexpr std::string_view kEmptyParameter = "___EmptyParameterString___";
// The device's final status of an operation arrives as a process message.
inline constexpr std::string_view kFinalStatus = kProcessMessage;

// Host-side file requests of the device.
inline constexpr std::string_view kCreateDirectory = "DLMessageCreateDirectory";
inline constexpr std::string_view kUploadFiles = "DLMessageUploadFiles";
inline constexpr std::string_view kGetFreeDiskSpace = "DLMessageGetFreeDiskSpace";
inline constexpr std::string_view kMoveItems = "DLMessageMoveItems";
inline constexpr std::string_view kMoveFiles = "DLMessageMoveFiles";
inline constexpr std::string_view kRemoveItems = "DLMessageRemoveItems";
inline constexpr std::string_view kRemoveFiles = "DLMessageRemoveFiles";
inline constexpr std::string_view kDownloadFiles = "DLMessageDownloadFiles";
inline constexpr std::string_view kContentsOfDirectory = "DLContentsOfDirectory";
inline constexpr std::string_view kCopyItem = "DLMessageCopyItem";
inline constexpr std::string_view kPurgeDiskSpace = "DLMessagePurgeDiskSpace";

// Requests that carry the overall progress; uploads carry it at element 2, the others at 3.
inline constexpr std::array<std::string_view, 6> kProgressMessages = {kDownloadFiles, kUploadFiles, kMoveFiles,
                                                                       kMoveItems,    kRemoveFiles, kRemoveItems};
inline constexpr std::string_view kProgressAtElement2 = kUploadFiles;

// Payload keys.
inline constexpr std::string_view kKeyMessageName = "MessageName";
inline constexpr std::string_view kKeySupportedVersions = "SupportedProtocolVersions";
inline constexpr std::string_view kKeyProtocolVersion = "ProtocolVersion";
inline constexpr std::string_view kKeyErrorCode = "ErrorCode";
inline constexpr std::string_view kKeyErrorDescription = "ErrorDescription";
inline constexpr std::string_view kKeyContent = "Content";
inline constexpr std::string_view kKeyTargetIdentifier = "TargetIdentifier";
inline constexpr std::string_view kKeySourceIdentifier = "SourceIdentifier";
inline constexpr std::string_view kKeyOptions = "Options";
inline constexpr std::string_view kKeyPassword = "Password";
inline constexpr std::string_view kKeyOldPassword = "OldPassword";
inline constexpr std::string_view kKeyNewPassword = "NewPassword";

// Request names.
inline constexpr std::string_view kHello = "Hello";
inline constexpr std::string_view kBackup = "Backup";
inline constexpr std::string_view kRestore = "Restore";
inline constexpr std::string_view kUnback = "Unback";
inline constexpr std::string_view kChangePassword = "ChangePassword";
inline constexpr std::string_view kInfo = "Info";
inline constexpr std::string_view kList = "List";

// Restore options.
inline constexpr std::string_view kOptRestoreSystemFiles = "RestoreSystemFiles";
inline constexpr std::string_view kOptRestoreShouldReboot = "RestoreShouldReboot";
inline constexpr std::string_view kOptRestoreDontCopyBackup = "RestoreDontCopyBackup";
inline constexpr std::string_view kOptRestorePreserveSettings = "RestorePreserveSettings";
inline constexpr std::string_view kOptRemoveItemsNotRestored = "RemoveItemsNotRestored";

// Listing answers and per-file download errors.
inline constexpr std::string_view kKeyFileType = "DLFileType";
inline constexpr std::string_view kKeyFileSize = "DLFileSize";
inline constexpr std::string_view kKeyFileModificationDate = "DLFileModificationDate";
inline constexpr std::string_view kFileTypeDirectory = "DLFileTypeDirectory";
inline constexpr std::string_view kFileTypeSymlink = "DLFileTypeSymbolicLink";
inline constexpr std::string_view kFileTypeRegular = "DLFileTypeRegular";
inline constexpr std::string_view kKeyFileErrorString = "DLFileErrorString";
inline constexpr std::string_view kKeyFileErrorCode = "DLFileErrorCode";
inline constexpr std::string_view kUnsupportedText = "Operation not supported";
inline constexpr std::string_view kMultiStatusText = "Multi status";

// Status codes on the wire.
inline constexpr int64_t kStatusOk = 0;
inline constexpr int64_t kStatusUnsupported = -1;
inline constexpr int64_t kStatusFileError = -6;
inline constexpr int64_t kStatusMultiStatus = -13;
// Final status of a partial backup whose filter left items out: still a success.
inline constexpr int64_t kCodePartialSuccess = 205;

// Codes of the device's backup error domain the simulated device reports.
inline constexpr int64_t kCodeNotFound = 4;
inline constexpr int64_t kCodeWrongPassword = 208;

// File-transfer frames.
inline constexpr uint8_t kCodeSuccess = 0x00;
inline constexpr uint8_t kCodeLocalError = 0x06;
inline constexpr uint8_t kCodeRemoteError = 0x0B;
inline constexpr uint8_t kCodeFileData = 0x0C;
inline constexpr size_t kMaxDownloadChunk = 1048576;

// Protocol versions: the hello carries both, the version reply the last.
inline constexpr std::array<double, 2> kSupportedVersions = {2.0, 2.1};

// The bookkeeping files of a backup folder.
inline constexpr std::string_view kInfoPlist = "Info.plist";
inline constexpr std::string_view kStatusPlist = "Status.plist";
inline constexpr std::string_view kManifestPlist = "Manifest.plist";
inline constexpr std::string_view kManifestDb = "Manifest.db";
// Base names a filtered upload always accepts.
inline constexpr std::array<std::string_view, 4> kAlwaysUploadedNames = {kInfoPlist, kStatusPlist, kManifestPlist,
                                                                          kManifestDb};
// The folder a device unpacks a backup into, under the host's backup folder.
inline constexpr std::string_view kUnbackFolder = "_unback_";

// Info plist keys.
inline constexpr std::string_view kInfoTargetType = "Target Type";
inline constexpr std::string_view kInfoTargetTypeDevice = "Device";
inline constexpr std::string_view kInfoTargetIdentifier = "Target Identifier";
inline constexpr std::string_view kInfoUniqueIdentifier = "Unique Identifier";
inline constexpr std::string_view kInfoSerialNumber = "Serial Number";
inline constexpr std::string_view kInfoDeviceName = "Device Name";
inline constexpr std::string_view kInfoDisplayName = "Display Name";
inline constexpr std::string_view kInfoProductType = "Product Type";
inline constexpr std::string_view kInfoProductVersion = "Product Version";
inline constexpr std::string_view kInfoBuildVersion = "Build Version";
inline constexpr std::string_view kInfoVersion = "iTunes Version";
inline constexpr std::string_view kInfoVersionValue = "10.0.1";
inline constexpr std::string_view kInfoGuid = "GUID";
inline constexpr std::string_view kInfoLastBackupDate = "Last Backup Date";
inline constexpr std::string_view kInfoApplications = "Applications";
inline constexpr std::string_view kInfoInstalledApplications = "Installed Applications";
inline constexpr std::string_view kInfoFiles = "iTunes Files";
inline constexpr std::string_view kInfoSettings = "iTunes Settings";
inline constexpr std::string_view kAppSinf = "ApplicationSINF";
inline constexpr std::string_view kAppMetadata = "iTunesMetadata";
// The device folder of the files the Info plist collects, and their names.
inline constexpr std::string_view kInfoFilesFolder = "/iTunes_Control/iTunes";
inline constexpr std::array<std::string_view, 11> kInfoPlistDeviceFiles = {
    "ApertureAlbumPrefs", "IC-Info.sidb",         "IC-Info.sidv", "PhotosFolderAlbums",
    "PhotosFolderName",   "PhotosFolderPrefs",    "VoiceMemos.plist", "iPhotoAlbumPrefs",
    "iTunesApplicationIDs", "iTunesPrefs",        "iTunesPrefs.plist"};

// Status plist keys.
inline constexpr std::string_view kStatusBackupState = "BackupState";
inline constexpr std::string_view kStatusStateNew = "new";
inline constexpr std::string_view kStatusDate = "Date";
inline constexpr std::string_view kStatusIsFullBackup = "IsFullBackup";
inline constexpr std::string_view kStatusVersion = "Version";
inline constexpr std::string_view kStatusVersionValue = "3.3";
inline constexpr std::string_view kStatusSnapshotState = "SnapshotState";
inline constexpr std::string_view kStatusSnapshotFinished = "finished";
inline constexpr std::string_view kStatusUuid = "UUID";

// Manifest plist keys.
inline constexpr std::string_view kManifestIsEncrypted = "IsEncrypted";
inline constexpr std::string_view kManifestBackupKeyBag = "BackupKeyBag";
inline constexpr std::string_view kManifestKey = "ManifestKey";
inline constexpr std::string_view kManifestVersion = "Version";
inline constexpr std::string_view kManifestDate = "Date";
inline constexpr std::string_view kManifestSystemDomainsVersion = "SystemDomainsVersion";
inline constexpr std::string_view kManifestWasPasscodeSet = "WasPasscodeSet";
inline constexpr std::string_view kManifestLockdown = "Lockdown";
inline constexpr std::string_view kManifestApplications = "Applications";

// Lockdown: the backup domain and its encryption flag.
inline constexpr std::string_view kLockdownBackupDomain = "com.apple.mobile.backup";
inline constexpr std::string_view kLockdownWillEncrypt = "WillEncrypt";

// Sync lock: the lock file on the media file service and the four notifications.
inline constexpr std::string_view kSyncLockFile = "/com.apple.itunes.lock_sync";
inline constexpr std::string_view kSyncWillStart = notifyproxy::kSyncWillStart;
inline constexpr std::string_view kSyncLockRequest = notifyproxy::kSyncLockRequest;
inline constexpr std::string_view kSyncDidStart = notifyproxy::kSyncDidStart;
inline constexpr std::string_view kSyncDidFinish = notifyproxy::kSyncDidFinish;
inline constexpr uint64_t kLockFileOpenMode = 2;  // read and write, the file must exist
inline constexpr uint64_t kLockExclusiveNonBlocking = 6;
inline constexpr uint64_t kUnlockNonBlocking = 12;
inline constexpr uint64_t kAfcStatusWouldBlock = 19;

// Keybag records and file-record archive keys of encrypted backups.
inline constexpr std::string_view kTagClass = "CLAS";
inline constexpr std::string_view kTagWrappedKey = "WPKY";
inline constexpr std::string_view kTagSalt = "SALT";
inline constexpr std::string_view kTagIterations = "ITER";
inline constexpr std::string_view kTagDpSalt = "DPSL";
inline constexpr std::string_view kTagDpIterations = "DPIC";
inline constexpr std::string_view kTagVersion = "VERS";
inline constexpr std::string_view kTagType = "TYPE";
inline constexpr std::string_view kTagUuid = "UUID";
inline constexpr std::string_view kTagWrap = "WRAP";
inline constexpr std::string_view kArchiveEncryptionKey = "EncryptionKey";
inline constexpr std::string_view kArchiveProtectionClass = "ProtectionClass";
inline constexpr std::string_view kArchiveSize = "Size";

// The keychain of an unpacked backup, below its "var" folder.
inline constexpr std::string_view kKeychainFolder = "Keychains";
inline constexpr std::string_view kKeychainFile = "keychain-backup.plist";

// Environment switch of the protocol's debug log.
inline constexpr std::string_view kDebugEnv = "TOVRAX_BACKUP_DEBUG";

}  // namespace tovrax::backup::proto
