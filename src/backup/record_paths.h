// Small helpers every record operation shares: where a record's manifest lies, whether it is
// encrypted, which page-given folders are records at all, how manifest domains are classified and
// matched against a selection, and how manifest paths are cleaned before they land in a tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/sqlite.h"

namespace tovrax::backup {

// The extracted tree of a record is the record's path followed by this text.
inline constexpr std::string_view kUnbackSuffix = "_unback";
// A selection entry or kept id naming a system-data category.
inline constexpr std::string_view kSysDataPrefix = "sysdata:";

// The path without one trailing "_unback".
std::string cutUnbackSuffix(std::string_view recordPath);

std::filesystem::path manifestDBPath(std::string_view recordPath);
std::filesystem::path manifestPlistPath(std::string_view recordPath);
// The manifest list's encryption entry; missing or not a boolean is false.
Result<bool> isRecordEncrypted(std::string_view recordPath);
// Read-only (only pruning rewrites a manifest database), with SQLite's locking: a prune's
// unfinished transaction is never read, one a killed prune left is rolled back first, and a prune
// still holding the file is waited for up to kManifestBusyWait.
inline constexpr std::chrono::milliseconds kManifestBusyWait{10'000};
Result<db::Database> openManifestDB(std::string_view recordPath);

// A record folder the page named: only a folder directly under <backup root>/<UDID>/ that holds
// the record marker is accepted, so nothing derived from it (staging copies, the extracted tree)
// can be removed outside the records. A trailing "_unback" is cut first. The answer is the
// record's absolute path.
inline const Sentinel errNotARecord{"backup_record_invalid"};
Result<std::filesystem::path> checkRecordPath(const std::filesystem::path& backupRoot, std::string_view recordPath);
// Whether a folder is a record (holds the marker).
bool hasRecordMarker(const std::filesystem::path& folder);

bool domainPrefixOf(std::string_view domain);
std::string domainAppID(std::string_view domain);
// Identifiers are matched whole: "net.example.App" names "net.example.App" and what lies below it
// after a dot ("net.example.App.widget"), never "net.example.AppPro".
bool domainMatchesSelection(std::string_view domain, const std::set<std::string>& keptApps);
// Whether the rows of a domain go into the app's folder: the app's own domain, and the group and
// extension domains whose identifier is the app's or lies below it.
bool domainOfAppFolder(std::string_view domain, std::string_view appID);
// ok when the item names a system-data category; key is the rest, trimmed.
std::pair<std::string, bool> sysDataKey(std::string_view item);
// (kept apps, kept categories); unknown categories are dropped.
std::pair<std::set<std::string>, std::set<std::string>> normalizeKeepIDs(const std::vector<std::string>& items);

// Where a stored file of the record lies; none for an id that is not made of hex digits, so an id
// read from a manifest can never name another path.
std::optional<std::filesystem::path> recordFilePath(std::string_view recordPath, std::string_view fileID);
bool recordFileExists(std::string_view recordPath, std::string_view fileID);
// A stored file as the record itself holds it: reached from the record's folder without following a
// link (a two-character folder that is a link leads out of the record), and a regular file there.
// `refused` is anything else that stands at its place: a link, a folder, a FIFO, or a folder on the
// way that is a link. An id that is no stored file's name is missing.
enum class StoredFile { missing, regular, refused };
StoredFile storedFileKind(std::string_view recordPath, std::string_view fileID);
// Removes a stored file only where it is the record's own (storedFileKind answers regular); what is
// refused stays where it is. Answers what stood there (regular: it is gone now; missing also when
// the removal found it gone).
StoredFile removeStoredFile(std::string_view recordPath, std::string_view fileID);
// Removes the record's stored files (<record>/<xx>/<40 hex digits>) that no row of the manifest
// names: what a prune interrupted between its commit and its file removal left. Only a prune calls
// it, over the read-write connection that has just committed, so the rows read are the record's
// real ones. Nothing else of the record and nothing outside it is touched. Answers how many went.
Result<size_t> removeUnlistedStoredFiles(std::string_view recordPath, db::Database& manifest);

// (path relative to the tree, ok); the relative path is cleaned first.
std::pair<std::string, bool> appFileTargetPath(std::string_view domain, std::string_view relativePath);
// The same joined under the tree through the containment helper.
Result<std::filesystem::path> appFileTreePath(const std::filesystem::path& tree, std::string_view domain,
                                              std::string_view relativePath);

std::string sanitizePathSegment(std::string_view segment);
// Segments cleaned one by one; leading slashes are dropped so the result is always relative.
std::string sanitizeRelativePath(std::string_view path);

// dst becomes the same file as src (a hard link) or, across volumes, a copy. A file already at dst
// is replaced (a new one beside it, renamed over it), never written through: in a tree it is often
// a hard link to another stored file of the record. A missing source is errFileNotFound, which
// callers take as a reason to skip the file.
inline const Sentinel errFileNotFound{"file not found"};
Status copyFileIfExists(const std::filesystem::path& src, const std::filesystem::path& dst);
// A byte copy into a new file that is then renamed over dst.
Status copyFileContents(const std::filesystem::path& src, const std::filesystem::path& dst, mode_t mode);
// The tree paths one extraction has placed so far. Several rows often map to one place; the first
// row placed wins, on every route (plain, encrypted, system data).
using PlacedPaths = std::unordered_set<std::string>;
// Removes empty folders below root, deepest first; root stays.
void removeEmptyDirs(const std::filesystem::path& root);

}  // namespace tovrax::backup

namespace tovrax::backup {
// Surrounding ASCII white space removed.
std::string trimText(std::string_view s);
// ASCII letters lower-cased.
std::string lowerAscii(std::string_view s);
}  // namespace tovrax::backup
