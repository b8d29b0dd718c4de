/*
 * Writes a Phone to disk in two forms: a backup record, with property lists, a manifest database
 * and content files named by hash, and an unpacked tree laid out by device path and by app. Both
 * forms are filled in a temporary folder that replaces the target only once filling has succeeded.
 * The manifest rows and the content files get their names from the same hash function, which is
 * what ties a row to its bytes. Identifiers, inode numbers and dates inside the documents derive
 * from the phone or from constants, not from the clock or a random source.
 */
#include "tests/fakes/sampletree/record.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "plist/plist.h"

namespace tovrax::sampletree {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using plist::ValuePtr;

// Manifest flags of a row: what kind of item it is (only files have stored content).
constexpr int kFlagFile = 1, kFlagFolder = 2, kFlagLink = 4;
// File-type bits of the mode the manifest stores.
constexpr uint32_t kTypeFile = 0100000, kTypeFolder = 0040000, kTypeLink = 0120000;
// Serves as both UserID and GroupID in every manifest record.
constexpr int64_t kMobileUser = 501;

// The trailing hyphen keeps the three prefixes apart: "AppDomainGroup-x" does not start with
// "AppDomain-", so no domain matches two of them.
constexpr std::string_view kAppDomain = "AppDomain-";
constexpr std::string_view kGroupDomain = "AppDomainGroup-";
constexpr std::string_view kPluginDomain = "AppDomainPlugin-";
constexpr std::string_view kContainerMetadata = ".com.apple.mobile_container_manager.metadata.plist";
constexpr int kContentClassData = 2, kContentClassGroup = 7;

// Fixed domains and where their files lie on the device (relative to the tree's root).
struct DomainBase {
  std::string_view domain, base;
};
// Several domains share a base, so items from different domains can land in the same folder of the
// tree. Domains that belong to apps are absent because their place depends on the phone's app
// table.
constexpr DomainBase kDomainBases[] = {
    {"HomeDomain", "var/mobile"},        {"MediaDomain", "var/mobile"},
    {"CameraRollDomain", "var/mobile"},  {"HealthDomain", "var/mobile/Library"},
    {"KeychainDomain", "var/Keychains"}, {"RootDomain", "var/root"},
    {"SystemPreferencesDomain", "var/preferences"}, {"WirelessDomain", "var/wireless"},
    {"DatabaseDomain", "var/db"},        {"ManagedPreferencesDomain", "var/Managed Preferences"},
    {"HomeKitDomain", "var/mobile"},     {"KeyboardDomain", "var/mobile"},
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An empty relative path stands for the domain's own root and gives the base with no trailing
// slash.
std::string join(std::string_view base, std::string_view rel) {
  return rel.empty() ? std::string(base) : std::string(base) + "/" + std::string(rel);
}

// "/private/var/..." -> "var/..."
std::string treePathOfDevicePath(std::string_view device) {
  // "/private/" is nine characters, so "/private/var/mobile" becomes "var/mobile". The loop then
  // strips any leading slashes left: the result must be relative, because appending an absolute
  // path to a folder with fs::path's "/" would discard the folder.
  if (startsWith(device, "/private/")) device.remove_prefix(9);
  while (!device.empty() && device.front() == '/') device.remove_prefix(1);
  return std::string(device);
}

// A failed encoding comes back as empty bytes, not as an error. Only the XML form is indented.
Bytes encode(const ValuePtr& root, plist::PlistFormat format) {
  auto b = plist::EncodePlistBytes(root, format, format == plist::PlistFormat::Xml ? "\t" : "");
  return b ? std::move(*b) : Bytes{};
}

uint32_t typeBits(FileKind k) {
  return k == FileKind::File ? kTypeFile : k == FileKind::Folder ? kTypeFolder : kTypeLink;
}

// The keyed archive the manifest stores per row (the file's metadata record).
Bytes fileRecord(const PhoneFile& f, int64_t inode, const Bytes* encryptionKey) {
  // Each uid below is an index into this array, so the order of the pushes is part of the format:
  // 0 is "$null", 1 the record, 2 the relative path, 3 its class, 4 the link target or the key
  // data, and 5 the class of the key data. Moving or inserting an object means renumbering the
  // uids.
  std::vector<ValuePtr> objects{Value::string("$null")};
  // Keys and values are matched by position, so a change to one list needs the same change in the
  // other.
  std::vector<std::string> keys{"$class", "Birth", "Flags", "GroupID", "InodeNumber", "LastModified",
                                "LastStatusChange", "Mode", "ProtectionClass", "RelativePath", "Size", "UserID"};
  // The mode joins type and permission bits, so a file with 0644 is stored as 0100644. Folders and
  // links report size 0 and protection class 0, even though a link's data holds its target text.
  std::vector<ValuePtr> values{
      Value::uid(3),
      Value::integer(f.mtime),
      Value::integer(0),
      Value::integer(kMobileUser),
      Value::integer(inode),
      Value::integer(f.mtime),
      Value::integer(f.mtime),
      Value::integer(typeBits(f.kind) | f.mode),
      Value::integer(f.kind == FileKind::File ? 3 : 0),
      Value::uid(2),
      Value::integer(f.kind == FileKind::File ? int64_t(f.data.size()) : 0),
      Value::integer(kMobileUser),
  };
  // Slot 4 has one use per record, and a link takes it first: a key passed for a link is ignored.
  // The same test is repeated further down, where the object itself is pushed, and the two must
  // agree.
  if (f.kind == FileKind::Link) {
    keys.push_back("Target");
    values.push_back(Value::uid(4));
  } else if (encryptionKey) {
    keys.push_back("EncryptionKey");
    values.push_back(Value::uid(4));
  }
  // This has to be the second object pushed, since "$top" names index 1 as the root.
  objects.push_back(Value::dict(std::move(keys), std::move(values)));
  objects.push_back(Value::string(f.relativePath));
  objects.push_back(Value::dict({{"$classes", Value::array({"MBFile", "NSObject"})}, {"$classname", "MBFile"}}));
  if (f.kind == FileKind::Link) {
    objects.push_back(Value::string(std::string(f.linkTarget())));
  } else if (encryptionKey) {
    objects.push_back(Value::dict({{"$class", Value::uid(5)}, {"NS.data", *encryptionKey}}));
    objects.push_back(Value::dict({{"$classes", Value::array({"NSMutableData", "NSData", "NSObject"})},
                                   {"$classname", "NSMutableData"}}));
  }
  auto root = Value::dict({{"$archiver", "NSKeyedArchiver"},
                           {"$objects", Value::array(std::move(objects))},
                           {"$top", Value::dict({{"root", Value::uid(1)}})},
                           {"$version", 100000}});
  return encode(root, plist::PlistFormat::Binary);
}

Status writePlain(const fs::path& path, ByteView data, uint32_t mode) {
  // The umask can clear bits from the mode given to open, so the file starts as 0600 and fchmod
  // sets the exact mode once the content is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write " + path.string() + ": " + std::generic_category().message(errno));
  size_t off = 0;
  // write may accept only part of the data, so the loop advances by what was taken; a call
  // interrupted by a signal is repeated. Empty data skips the loop and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("write " + path.string() + ": " + std::generic_category().message(e));
    }
    off += size_t(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0) return fail("write " + path.string() + ": " + std::generic_category().message(errno));
  return ok();
}

void setTime(const fs::path& path, int64_t t) {
  // Access and modification time get the same value. AT_SYMLINK_NOFOLLOW stamps a link itself, so
  // its target need not exist in the tree.
  timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

Status makeDirs(const fs::path& p) {
  std::error_code ec;
  // Folders that already exist are no error, so callers can ask for the same one repeatedly.
  fs::create_directories(p, ec);
  if (ec) return fail("create " + p.string() + ": " + ec.message());
  return ok();
}

// Writes one phone item at path (its parent folders are made as needed).
Status writeItem(const PhoneFile& f, const fs::path& path) {
  // A folder item creates itself; files and links create only what lies above them. A folder
  // already made as some item's parent still gets its own mode below.
  TRY(makeDirs(f.kind == FileKind::Folder ? path : path.parent_path()));
  if (f.kind == FileKind::File) {
    TRY(writePlain(path, f.data, f.mode));
  } else if (f.kind == FileKind::Link) {
    std::error_code ec;
    // Unlike writePlain, which truncates an existing file, this fails when the name is already
    // taken. The target text is stored as it is, without being resolved.
    fs::create_symlink(std::string(f.linkTarget()), path, ec);
    if (ec) return fail("link " + path.string() + ": " + ec.message());
  } else {
    ::chmod(path.c_str(), f.mode);
  }
  return ok();
}

// Builds a folder at a temporary name beside target, then puts it in place of an older one.
template <class Fill>
Status replaceFolder(const fs::path& target, Fill fill) {
  // The suffix is appended to the last path component, so "a/b" is built as "a/b.sampletree-tmp".
  // Staying in the same parent folder lets a plain rename move it into place.
  fs::path temp = target;
  temp += ".sampletree-tmp";
  std::error_code ec;
  // Clears what an interrupted run may have left, so that fill starts with an empty folder.
  fs::remove_all(temp, ec);
  if (auto st = makeDirs(temp); !st) return st;
  // When fill fails the older target is still untouched, and only the temporary folder is removed.
  if (auto st = fill(temp); !st) {
    fs::remove_all(temp, ec);
    return st;
  }
  // The old folder has to go first, as a rename cannot replace a directory that has content.
  // Between these two steps no target exists.
  fs::remove_all(target, ec);
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove_all(temp, ec);
    return fail("rename into " + target.string() + ": " + ec.message());
  }
  return ok();
}

// Folder times last, deepest first, so that writing their contents does not move them again.
void setFolderTimes(const fs::path& root, int64_t t) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  // The iterator lists a folder before its contents, so walking the list backwards reaches the
  // deepest ones first. Links to folders are left out, and the root, which the iterator does not
  // report, is stamped separately at the end.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) setTime(*d, t);
  setTime(root, t);
}

Status sqliteStatus(sqlite3* db, int rc, std::string_view what) {
  // One test serves both kinds of call: sqlite3_exec reports SQLITE_OK, while sqlite3_step reports
  // SQLITE_DONE or SQLITE_ROW. The message is read from the connection, so db must still be open.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return ok();
  return fail("manifest database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// Several apps may list the same group; the first in phone.apps supplies the path. *path is
// written only when a match is found.
const PhoneApp* appOfGroup(const Phone& phone, std::string_view group, std::string* path) {
  for (const auto& a : phone.apps)
    if (auto it = a.groupContainers.find(std::string(group)); it != a.groupContainers.end()) {
      *path = it->second;
      return &a;
    }
  return nullptr;
}

ValuePtr lockdownInfo(const PhoneIdentity& id) {
  return Value::dict({{"BuildVersion", id.buildVersion},
                      {"DeviceName", id.deviceName},
                      {"ProductType", id.productType},
                      {"ProductVersion", id.productVersion},
                      {"SerialNumber", id.serialNumber},
                      {"UniqueDeviceID", id.udid}});
}

plist::Date sampleDate() { return plist::Date::fromUnix(kSampleTime); }

Bytes infoPlist(const Phone& phone) {
  const auto& id = phone.identity;
  // The two app lists grow together, one entry per app, because the dictionary pairs them by
  // position.
  std::vector<std::string> appKeys;
  std::vector<ValuePtr> appValues, installed;
  for (const auto& a : phone.apps) {
    appKeys.push_back(a.bundleID);
    appValues.push_back(Value::dict({{"ApplicationSINF", a.applicationSINF}, {"iTunesMetadata", a.iTunesMetadata}}));
    installed.push_back(Value::string(a.bundleID));
  }
  // The GUID is computed from the UDID, so the same phone gets the same one in each record. Device
  // name and UDID each appear under more than one key and must stay equal.
  auto root = Value::dict({
      {"Applications", Value::dict(std::move(appKeys), std::move(appValues))},
      {"Build Version", id.buildVersion},
      {"Device Name", id.deviceName},
      {"Display Name", id.deviceName},
      {"GUID", sampleUUID("guid:" + id.udid)},
      {"Installed Applications", Value::array(std::move(installed))},
      {"Last Backup Date", sampleDate()},
      {"Product Name", id.productName},
      {"Product Type", id.productType},
      {"Product Version", id.productVersion},
      {"Serial Number", id.serialNumber},
      {"Target Identifier", id.udid},
      {"Target Type", "Device"},
      {"Unique Identifier", id.udid},
  });
  return encode(root, plist::PlistFormat::Xml);
}

Bytes manifestPlist(const Phone& phone) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (const auto& a : phone.apps) {
    keys.push_back(a.bundleID);
    values.push_back(Value::dict({{"CFBundleIdentifier", a.bundleID},
                                  {"CFBundleVersion", a.bundleVersion},
                                  {"ContainerContentClass", "Data/Application"},
                                  {"Path", a.bundlePath}}));
  }
  // An unencrypted backup's keybag: version, type and identity only, no wrapped class keys.
  Bytes keybag;
  // Each entry is the tag's characters, a four-byte big-endian length and the value. VERS with the
  // value 3 takes twelve bytes: the four letters, 00 00 00 04, then 00 00 00 03.
  auto tlv = [&](std::string_view tag, ByteView v) {
    keybag.insert(keybag.end(), tag.begin(), tag.end());
    uint32_t n = uint32_t(v.size());
    for (int s = 24; s >= 0; s -= 8) keybag.push_back(uint8_t(n >> s));
    keybag.insert(keybag.end(), v.begin(), v.end());
  };
  auto u32 = [](uint32_t x) { return Bytes{uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}; };
  // SHA-1 gives 20 bytes, of which the first 16 become the keybag's UUID. Hashing a text built
  // from the UDID keeps it the same from run to run.
  unsigned char uuid[SHA_DIGEST_LENGTH];
  std::string seed = "keybag:" + phone.identity.udid;
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), uuid);
  tlv("VERS", u32(3));
  tlv("TYPE", u32(1));
  tlv("UUID", ByteView(uuid, 16));
  tlv("WRAP", u32(0));
  auto root = Value::dict({
      {"Applications", Value::dict(std::move(keys), std::move(values))},
      {"BackupKeyBag", keybag},
      {"Date", sampleDate()},
      {"IsEncrypted", false},
      {"Lockdown", lockdownInfo(phone.identity)},
      {"SystemDomainsVersion", "24.0"},
      {"Version", "10.0"},
      {"WasPasscodeSet", false},
  });
  return encode(root, plist::PlistFormat::Binary);
}

Bytes statusPlist(const Phone& phone) {
  // The "status:" prefix gives this UUID a different input from the "guid:" one in Info.plist,
  // although both start from the same UDID.
  auto root = Value::dict({{"BackupState", "new"},
                           {"Date", sampleDate()},
                           {"IsFullBackup", false},
                           {"SnapshotState", "finished"},
                           {"UUID", sampleUUID("status:" + phone.identity.udid)},
                           {"Version", "3.3"}});
  return encode(root, plist::PlistFormat::Binary);
}

Bytes containerMetadata(std::string_view identifier, std::string_view devicePath, int contentClass) {
  // The UUID is the last component of the container's device path: "/a/b/C1" gives "C1", and a
  // path without a slash is used whole.
  auto slash = devicePath.rfind('/');
  std::string uuid(slash == std::string_view::npos ? devicePath : devicePath.substr(slash + 1));
  return encode(Value::dict({{"MCMMetadataContentClass", contentClass},
                             {"MCMMetadataIdentifier", identifier},
                             {"MCMMetadataInfo", Value::emptyDict()},
                             {"MCMMetadataSchemaVersion", 1},
                             {"MCMMetadataUUID", uuid}}),
                plist::PlistFormat::Binary);
}

}  // namespace

// The hash covers domain, hyphen and path, as in "HomeDomain-Library/x"; the hyphen stays even
// when the path is empty. The same ID is the row's key in the manifest, the content file's name
// and the lookup key for encryption keys, so a change here moves all three together.
std::string fileIDOf(std::string_view domain, std::string_view relativePath) {
  std::string key = std::string(domain) + "-" + std::string(relativePath);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return toHex(ByteView(d, sizeof d));
}

// Only app, group and plugin domains have a place here: "AppDomain-com.x" with "Documents/a" gives
// "Apps/com.x/Documents/a". Other domains, and a prefix with no identifier after it, give nullopt.
std::optional<std::string> appsPathInTree(const PhoneFile& file) {
  for (auto prefix : {kGroupDomain, kPluginDomain, kAppDomain})
    if (startsWith(file.domain, prefix)) {
      std::string id = file.domain.substr(prefix.size());
      if (id.empty()) return std::nullopt;
      return join("Apps/" + id, file.relativePath);
    }
  return std::nullopt;
}

// App and group domains are resolved through the phone's app table, so an identifier no app
// declares gives nullopt. Plugin domains match neither branch nor the fixed table, which leaves
// their files only under Apps.
std::optional<std::string> devicePathInTree(const Phone& phone, const PhoneFile& file) {
  if (startsWith(file.domain, kGroupDomain)) {
    std::string path;
    if (!appOfGroup(phone, std::string_view(file.domain).substr(kGroupDomain.size()), &path)) return std::nullopt;
    return join(treePathOfDevicePath(path), file.relativePath);
  }
  if (startsWith(file.domain, kAppDomain) && !startsWith(file.domain, kPluginDomain)) {
    const PhoneApp* a = phone.app(std::string_view(file.domain).substr(kAppDomain.size()));
    if (!a) return std::nullopt;
    return join(treePathOfDevicePath(a->container), file.relativePath);
  }
  // Fixed domains must match in full, not by prefix.
  for (const auto& d : kDomainBases)
    if (file.domain == d.domain) return join(d.base, file.relativePath);
  return std::nullopt;
}

// encryptionKeys is keyed by file ID and may be null. The database is built under a temporary name
// and renamed at the end, so a failure before that leaves an existing file at path as it was.
Status writeManifestDB(const Phone& phone, const fs::path& path, const std::map<std::string, Bytes>* encryptionKeys) {
  fs::path temp = path;
  temp += ".sampletree-tmp";
  std::error_code ec;
  fs::remove(temp, ec);
  sqlite3* db = nullptr;
  int rc = sqlite3_open(temp.c_str(), &db);
  // Every early return before the final close goes through here, to close the connection and
  // delete the temporary file on failure. The Status argument is built before the body runs, so
  // sqliteStatus can still read the error text from the open connection.
  auto done = [&](Status st) {
    sqlite3_close(db);
    if (!st) fs::remove(temp, ec);
    return st;
  };
  if (rc != SQLITE_OK) return done(sqliteStatus(db, rc, "open"));
  // A scratch file renamed into place or read straight back: syncing it to disk buys nothing and,
  // behind the writeback of a backup's files, costs a second or more.
  if (auto st = sqliteStatus(db, sqlite3_exec(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF", nullptr,
                                              nullptr, nullptr),
                             "pragma");
      !st)
    return done(st);
  // Copied into a string because sqlite3_exec needs a terminating null, which a string_view does
  // not promise.
  std::string schema(sqlScript("Manifest"));
  if (schema.empty()) return done(fail("manifest database: no schema"));
  // Schema and rows share one transaction, which spares a commit per row. SQLite does not nest
  // transactions, so the script must not contain a BEGIN of its own.
  if (auto st = sqliteStatus(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin"); !st) return done(st);
  if (auto st = sqliteStatus(db, sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), "schema"); !st)
    return done(st);
  sqlite3_stmt* ins = nullptr;
  rc = sqlite3_prepare_v2(db, "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)",
                          -1, &ins, nullptr);
  if (rc != SQLITE_OK) return done(sqliteStatus(db, rc, "prepare"));
  // Inode numbers follow the order of phone.files: the third item gets 100002. Adding an item in
  // the middle shifts the numbers, and so the records, of all items after it.
  int64_t inode = 100000;
  for (const auto& f : phone.files) {
    std::string id = fileIDOf(f.domain, f.relativePath);
    // Items without an entry in the map keep a null key, and their record then has no
    // EncryptionKey field.
    const Bytes* key = nullptr;
    if (encryptionKeys)
      if (auto k = encryptionKeys->find(id); k != encryptionKeys->end()) key = &k->second;
    Bytes rec = fileRecord(f, inode++, key);
    int flags = f.kind == FileKind::File ? kFlagFile : f.kind == FileKind::Folder ? kFlagFolder : kFlagLink;
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy each value during the bind call.
    sqlite3_bind_text(ins, 1, id.data(), int(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, f.domain.data(), int(f.domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, f.relativePath.data(), int(f.relativePath.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 4, flags);
    sqlite3_bind_blob(ins, 5, rec.data(), int(rec.size()), SQLITE_TRANSIENT);
    // The step's result is kept in rc before the reset, which readies the statement for the next
    // row's bindings. An INSERT without returned rows ends in SQLITE_DONE, so anything else is a
    // failure.
    rc = sqlite3_step(ins);
    sqlite3_reset(ins);
    if (rc != SQLITE_DONE) {
      sqlite3_finalize(ins);
      return done(sqliteStatus(db, rc, "insert"));
    }
  }
  // An unfinalized statement would make sqlite3_close refuse with SQLITE_BUSY, so this comes
  // before the close, as it does on the insert error path.
  sqlite3_finalize(ins);
  if (auto st = sqliteStatus(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit"); !st) return done(st);
  // The connection is closed before the rename so that SQLite has finished with the file under its
  // temporary name.
  if (sqlite3_close(db) != SQLITE_OK) return done(fail("manifest database: close"));
  db = nullptr;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail("manifest database: rename: " + ec.message());
  }
  return ok();
}

// The record lands in out/<udid>/<recordName>, and that path is returned. An existing record of
// the same name is replaced as a whole, so no content files from an earlier phone remain.
Result<fs::path> writeRecord(const Phone& phone, const fs::path& out, std::string_view recordName) {
  fs::path record = out / phone.identity.udid / std::string(recordName);
  TRY(makeDirs(record.parent_path()));
  auto st = replaceFolder(record, [&](const fs::path& dir) -> Status {
    TRY(writePlain(dir / "Info.plist", infoPlist(phone), 0644));
    TRY(writePlain(dir / "Manifest.plist", manifestPlist(phone), 0644));
    TRY(writePlain(dir / "Status.plist", statusPlist(phone), 0644));
    TRY(writeManifestDB(phone, dir / "Manifest.db"));
    for (const auto& f : phone.files) {
      // Folders and links exist only as manifest rows; a link's target is kept in its record.
      if (f.kind != FileKind::File) continue;
      std::string id = fileIDOf(f.domain, f.relativePath);
      // Content is spread over folders named by the first two characters of the ID, so an ID
      // beginning "3d0d" goes into "3d". The files are all written as 0644, since the item's real
      // mode is in the manifest.
      TRY(makeDirs(dir / id.substr(0, 2)));
      TRY(writePlain(dir / id.substr(0, 2) / id, f.data, 0644));
    }
    return ok();
  });
  if (!st) return fail(std::move(st).error());
  return record;
}

Status writeUnbackTree(const Phone& phone, const fs::path& tree) {
  if (auto st = makeDirs(tree.parent_path()); !st) return st;
  return replaceFolder(tree, [&](const fs::path& dir) -> Status {
    for (const auto& f : phone.files) {
      // An app's file is written twice, once at its device path and once under Apps, while a
      // system file has only the device path. An item with neither is left out of the tree.
      for (const auto& rel : {devicePathInTree(phone, f), appsPathInTree(f)}) {
        if (!rel) continue;
        auto path = TRY_CTX("sample tree", containedPath(dir, *rel));
        TRY(writeItem(f, path));
        // Folders are skipped because later items written into them would change their times
        // again.
        if (f.kind != FileKind::Folder) setTime(path, f.mtime);
      }
    }
    // Runs over the app table, not the files, so an app or group container gets its folder and
    // metadata even when the phone has no files for it. A group listed by several apps is simply
    // written again.
    for (const auto& a : phone.apps) {
      std::string c = treePathOfDevicePath(a.container);
      TRY(makeDirs(dir / c));
      TRY(writePlain(dir / c / kContainerMetadata, containerMetadata(a.bundleID, a.container, kContentClassData), 0644));
      for (const auto& [group, path] : a.groupContainers) {
        std::string g = treePathOfDevicePath(path);
        TRY(makeDirs(dir / g));
        TRY(writePlain(dir / g / kContainerMetadata, containerMetadata(group, path, kContentClassGroup), 0644));
      }
    }
    // Must stay after the last write into the tree. Folders take the fixed sample time here, not
    // the mtime of their own items.
    setFolderTimes(dir, kSampleTime);
    return ok();
  });
}

}  // namespace tovrax::sampletree
