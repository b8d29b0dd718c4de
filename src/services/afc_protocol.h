// Words of the device's file service (AFC): packet magic, operation codes, status codes, open modes,
// and the keys of its stat and device-information replies.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::afc {

// Service identifiers: the file service proper, and the crash-report area that speaks the same packets.
inline constexpr std::string_view kServiceName = "com.apple.afc";
inline constexpr std::string_view kCrashReportServiceName = "com.apple.crashreportcopymobile";

// "CFA6LPAA" read as a little-endian u64.
inline constexpr uint64_t kMagic = 0x4141504C36414643ULL;
inline constexpr std::string_view kMagicText = "CFA6LPAA";
inline constexpr size_t kHeaderSize = 40;

// Largest read or write request the client makes.
inline constexpr size_t kChunkSize = 64 * 1024;
// Largest packet the client or the fake service accepts from a peer before allocating for it.
inline constexpr uint64_t kMaxPacketLength = 64ULL * 1024 * 1024;

// Operation codes.
inline constexpr uint64_t kOpStatus = 1;
inline constexpr uint64_t kOpData = 2;
inline constexpr uint64_t kOpReadDir = 3;
inline constexpr uint64_t kOpRemovePath = 8;
inline constexpr uint64_t kOpMakeDir = 9;
inline constexpr uint64_t kOpGetFileInfo = 10;
inline constexpr uint64_t kOpGetDeviceInfo = 11;
inline constexpr uint64_t kOpFileOpen = 13;
inline constexpr uint64_t kOpFileOpenResult = 14;
inline constexpr uint64_t kOpFileRead = 15;
inline constexpr uint64_t kOpFileWrite = 16;
inline constexpr uint64_t kOpFileClose = 20;
inline constexpr uint64_t kOpFileSetSize = 21;
inline constexpr uint64_t kOpRenamePath = 24;
inline constexpr uint64_t kOpFileLock = 27;
inline constexpr uint64_t kOpMakeLink = 28;
inline constexpr uint64_t kOpSetFileTime = 30;
inline constexpr uint64_t kOpRemovePathAndContents = 34;

// Status codes of a status reply (opcode 1).
inline constexpr uint64_t kStatusSuccess = 0;
inline constexpr uint64_t kStatusUnknownError = 1;
inline constexpr uint64_t kStatusOpHeaderInvalid = 2;
inline constexpr uint64_t kStatusNoResources = 3;
inline constexpr uint64_t kStatusReadError = 4;
inline constexpr uint64_t kStatusWriteError = 5;
inline constexpr uint64_t kStatusUnknownPacketType = 6;
inline constexpr uint64_t kStatusInvalidArg = 7;
inline constexpr uint64_t kStatusObjectNotFound = 8;
inline constexpr uint64_t kStatusObjectIsDir = 9;
inline constexpr uint64_t kStatusPermDenied = 10;
inline constexpr uint64_t kStatusServiceNotConnected = 11;
inline constexpr uint64_t kStatusOpTimeout = 12;
inline constexpr uint64_t kStatusTooMuchData = 13;
inline constexpr uint64_t kStatusEndOfData = 14;
inline constexpr uint64_t kStatusOpNotSupported = 15;
inline constexpr uint64_t kStatusObjectExists = 16;
inline constexpr uint64_t kStatusObjectBusy = 17;
inline constexpr uint64_t kStatusNoSpaceLeft = 18;
inline constexpr uint64_t kStatusOpWouldBlock = 19;
inline constexpr uint64_t kStatusIoError = 20;
inline constexpr uint64_t kStatusOpInterrupted = 21;
inline constexpr uint64_t kStatusOpInProgress = 22;
inline constexpr uint64_t kStatusInternalError = 23;
inline constexpr uint64_t kStatusMuxError = 30;
inline constexpr uint64_t kStatusNoMem = 31;
inline constexpr uint64_t kStatusNotEnoughData = 32;
inline constexpr uint64_t kStatusDirNotEmpty = 33;

// Open modes of the file-open request.
inline constexpr uint64_t kModeReadOnly = 1;         // "r"
inline constexpr uint64_t kModeReadWrite = 2;        // "r+", the file must exist
inline constexpr uint64_t kModeWriteTruncate = 3;    // "w", created or cut to zero
inline constexpr uint64_t kModeReadWriteTruncate = 4;  // "w+"
inline constexpr uint64_t kModeAppend = 5;           // "a"
inline constexpr uint64_t kModeReadAppend = 6;       // "a+"

// Link types of the make-link request.
inline constexpr uint64_t kLinkHard = 1;
inline constexpr uint64_t kLinkSymbolic = 2;

// Lock operations (flock bit values).
inline constexpr uint64_t kLockShared = 1;
inline constexpr uint64_t kLockExclusive = 2;
inline constexpr uint64_t kLockNonBlocking = 4;
inline constexpr uint64_t kLockUnlock = 8;

// Keys of a stat reply.
inline constexpr std::string_view kStatType = "st_ifmt";
inline constexpr std::string_view kStatMode = "st_mode";
inline constexpr std::string_view kStatSize = "st_size";
inline constexpr std::string_view kStatBlocks = "st_blocks";
inline constexpr std::string_view kStatNlink = "st_nlink";
inline constexpr std::string_view kStatMtime = "st_mtime";
inline constexpr std::string_view kStatBirthtime = "st_birthtime";
inline constexpr std::string_view kStatLinkTarget = "LinkTarget";

// Type texts of "st_ifmt".
inline constexpr std::string_view kTypeDir = "S_IFDIR";
inline constexpr std::string_view kTypeFile = "S_IFREG";
inline constexpr std::string_view kTypeLink = "S_IFLNK";

// Keys of a device-information reply.
inline constexpr std::string_view kInfoModel = "Model";
inline constexpr std::string_view kInfoTotalBytes = "FSTotalBytes";
inline constexpr std::string_view kInfoFreeBytes = "FSFreeBytes";
inline constexpr std::string_view kInfoBlockSize = "FSBlockSize";

// Name of a status code, empty when the code has none.
std::string_view statusName(uint64_t code);

}  // namespace tovrax::afc
