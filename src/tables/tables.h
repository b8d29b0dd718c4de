// The static lookup tables: built once by initAll before the application starts, then only read,
// from any thread, without locks.
//
// Other modules know some of these values under other names. They are the same tables:
//   namedProfilePaths          -> profileInstallTable
//   inlineImageSrcPattern      -> exportImageRefPattern
//   healthZeroValueTypes       -> healthEventTypes
//   weChatZstdDecoder          -> chatZstdDecoder
//   emojiTokens                -> emojiReplacer (built from emojiAliases)
//   weChatAccountNamePattern   -> weChatAccountDirPattern
//   weChatSystemTextPattern    -> appMessageTitlePattern   (first match)
//   weChatAppTextPattern       -> appMessageFieldPattern   (group 1)
//   weChatSenderPattern        -> groupSenderPattern
//   chatRoomMemberNamePattern  -> chatRoomNamePattern      (groups 1 and 2)
//   chatRoomMemberIDPattern    -> chatRoomNamePattern2     (group 1)
//   weChatPhonePattern         -> contactPhonePattern
//   headImageURLPattern        -> weChatFileScanPattern
//   businessWebsitePattern     -> businessProfilePattern
//   silkHeaderMagic            -> silkHeaderSignature
//   timeColumns                -> powerLogTimestampColumns (6 columns)
//   nameColumns                -> powerLogTextColumns      (15 columns)
//   placeholderNamePattern     -> bundleIdPattern
//   unwindowedTables           -> powerLogUnwindowedTables
//   appNamePrefixRules         -> appNamePrefixes
//   power-log file-name parts: powerLogDatePattern (whole date part) -> powerLogNamePattern,
//     powerLogTimePattern -> powerLogNamePattern2, powerLogDateTokenPattern -> powerLogDatePattern
// Not kept here: appVersionSignatures / iconPlaceholders / iconRefreshInFlight (appIconCache,
// appIconDevices, appIconRefreshing) and powerLogSyncState are mutable state of the icon cache and
// the power-log service, owned and locked there.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "tables/backup.h"
#include "tables/chat.h"
#include "tables/device.h"
#include "tables/health.h"
#include "tables/names.h"

namespace tovrax::tables {

// The "resources" folder beside the running executable; empty when the executable's path cannot
// be read.
std::filesystem::path defaultResourceDir();
// The dictionary folder of the chat decoder inside a resource folder.
std::filesystem::path zstdDictionaryDir(const std::filesystem::path& resourceDir);

// Builds every table, in a fixed order, once per process; later calls return the first result.
// Fails only on a fault of the fixed contents (a pattern that does not compile).
Status initAll(const std::filesystem::path& resourceDir);

}  // namespace tovrax::tables
