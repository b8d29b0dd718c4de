/*
 * Plays the phone's side of the backup service on a fake device. serve() takes a connection
 * through the handshake, reads one request and runs the matching method of Op, which then drives
 * the host with its own requests for uploads, downloads and file moves and reports a final status.
 * The phone's contents sit in SimBackupState as a shared constant object under its mutex; a backup
 * reads that object and a restore replaces it whole. Restore and unback read the record's manifest
 * first, because it holds the rows and keys needed to fetch and decrypt the files. Switches set by
 * applyBackupSwitch() are copied when a connection's request arrives and make that run misbehave
 * on purpose.
 */
#include "fakes/backup/sim_backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "backup/backup_protocol.h"
#include "base/files.h"
#include "fakes/backup/link_device.h"
#include "fakes/backup/sim_crypto.h"
#include "fakes/device/temp_dir.h"
#include "plist/plist.h"
#include "services/afc_protocol.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::fakes {
namespace proto = backup::proto;
namespace fs = std::filesystem;
using plist::Value;
using plist::ValuePtr;
using sampletree::FileKind;
using sampletree::Phone;
using sampletree::PhoneFile;

namespace {

constexpr std::string_view kSnapshot = "Snapshot";
constexpr uint32_t kFileClass = 3;      // protection class of backed-up files
constexpr uint32_t kManifestClass = 4;  // of the manifest database's key
// Fallback for keychain items whose accessibility is absent or not in the table below.
constexpr uint32_t kKeychainClass = 6;

// The protection class of a keychain item by the accessibility it was stored with.
uint32_t keychainClassOf(const ValuePtr& item) {
  static const std::map<std::string, uint32_t> classes = {{"ak", 6},  {"ck", 7},   {"dk", 8},
                                                          {"aku", 9}, {"cku", 10}, {"dku", 11}};
  ValuePtr p = item->get("pdmn");
  // An item without a string under "pdmn" gets class 6, as does an unknown code; "dku" gives 11.
  if (!p || !p->isString()) return kKeychainClass;
  auto it = classes.find(p->str());
  return it == classes.end() ? kKeychainClass : it->second;
}
// Limit of files in one upload or download exchange: 70 files take three, of 32, 32 and 6.
constexpr size_t kBatchFiles = 32;
constexpr size_t kBlockSize = 1 << 20;
constexpr int64_t kCodeNoSpace = 105;

// Guards the map returned by registry(); take it before calling that function.
std::mutex registryMu;
// Weak pointers keep the map from holding a state alive. The service's handler and the callers own
// it.
std::map<std::string, std::weak_ptr<SimBackupState>>& registry() {
  static std::map<std::string, std::weak_ptr<SimBackupState>> r;
  return r;
}

ValuePtr S(std::string_view s) { return Value::string(std::string(s)); }

std::string fileID(const PhoneFile& f) { return sampletree::fileIDOf(f.domain, f.relativePath); }
std::string storedName(const std::string& udid, const std::string& id) {
  // An id of "ab12" for device "U" is stored as "U/ab/ab12".
  return udid + "/" + id.substr(0, 2) + "/" + id;
}

// The path a file had on the device, as the device names it in its uploads.
std::string deviceName(const Phone& phone, const PhoneFile& f) {
  if (auto p = sampletree::devicePathInTree(phone, f)) return "/" + *p;
  // A file with no place in the device tree is named by its domain and relative path instead.
  return "/" + f.domain + "/" + f.relativePath;
}

Result<Bytes> encodePlist(const ValuePtr& v, plist::PlistFormat form) {
  auto b = plist::EncodePlistBytes(v, form);
  if (!b) return fail(std::move(b).error());
  return std::move(*b);
}

// ---- host requests the device makes ----

Result<LinkStatus> ask(LinkDevice& d, std::vector<ValuePtr> request) {
  // For requests with no file frames before the answer. The host's status code is handed back
  // unjudged, so only a broken link or a malformed reply makes this fail.
  TRY(d.request(std::move(request)));
  return d.receiveStatus();
}

// The host's files by name; files the host could not open are left out.
Result<std::map<std::string, Bytes>> download(LinkDevice& d, const std::vector<std::string>& names, double progress) {
  std::vector<ValuePtr> list;
  for (const auto& n : names) list.push_back(S(n));
  TRY(d.request({S(proto::kDownloadFiles), Value::array(std::move(list)), Value::emptyDict(), Value::real(progress)}));
  // The file frames come before the status on the same stream, so they must be read first.
  auto files = TRY(d.readDownload());
  TRY(d.receiveStatus());
  // A file the host refused is missing from the map, and callers test for that by name.
  std::map<std::string, Bytes> out;
  for (auto& f : files)
    if (f.ok) out[f.name] = std::move(f.data);
  return out;
}

// ---- keychain items ----

Result<Bytes> encryptKeychain(const SimKeybag& kb, ByteView plain) {
  // Each item's attributes are packed into one encrypted blob under "v_Data", with the class key
  // chosen from the item itself. The outer dictionary keeps its keys and their order. Input whose
  // root is not a dictionary is returned unchanged.
  ValuePtr root = TRY(plist::DecodePlistTree(plain));
  if (!root->isDict()) return Bytes(plain.begin(), plain.end());
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (size_t i = 0; i < root->keys().size(); ++i) {
    std::vector<ValuePtr> items;
    for (const auto& item : root->values()[i]->items()) {
      std::vector<std::pair<std::string, Bytes>> attrs;
      for (size_t j = 0; j < item->keys().size(); ++j) {
        const ValuePtr& v = item->values()[j];
        // Attributes that are not data are packed as the bytes of their text.
        attrs.emplace_back(item->keys()[j], v->isData() ? v->bytes() : toBytes(v->str()));
      }
      items.push_back(Value::dict({{"v_Data", keychainItemV3(kb, keychainClassOf(item), attrs)}}));
    }
    keys.push_back(root->keys()[i]);
    values.push_back(Value::array(std::move(items)));
  }
  return encodePlist(Value::dict(std::move(keys), std::move(values)), plist::PlistFormat::Binary);
}

// DER element: tag, content; false when it does not fit.
bool readDer(ByteView& in, ByteView& content) {
  // On success `in` moves past the element, so repeated calls walk a sequence; on failure it stays
  // put. The tag is not looked at. For 04 03 61 62 63, `content` becomes the last three bytes and
  // `in` becomes empty.
  if (in.size() < 2) return false;
  size_t len = in[1], hdr = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 00 means
  // two bytes and a length of 256. Zero or more than four length bytes are refused.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    hdr += n;
  }
  // `in` holds at least `hdr` bytes here, so the subtraction cannot wrap.
  if (in.size() - hdr < len) return false;
  content = in.subspan(hdr, len);
  in = in.subspan(hdr + len);
  return true;
}

// The item dictionaries back from their version-3 form (a restore puts the plain list back).
Result<Bytes> decryptKeychain(const SimKeybag& kb, ByteView stored) {
  // Reverses encryptKeychain() with the class keys of the unlocked keybag. One item that cannot be
  // read or unwrapped fails the whole list.
  ValuePtr root = TRY(plist::DecodePlistTree(stored));
  if (!root->isDict()) return Bytes(stored.begin(), stored.end());
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (size_t i = 0; i < root->keys().size(); ++i) {
    std::vector<ValuePtr> items;
    for (const auto& item : root->values()[i]->items()) {
      ValuePtr blob = item->get("v_Data");
      // The fixed parts alone take 28 bytes: a 12-byte header and 16 bytes at the end.
      if (!blob || !blob->isData() || blob->bytes().size() < 12 + 16) return fail("keychain: bad item");
      ByteView b = blob->bytes();
      // Bytes 4 to 7 hold the class and 8 to 11 the wrapped key's length, both with the low byte
      // first. The wrapped key starts at offset 12 and the encrypted attributes follow it.
      uint32_t cls = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
      uint32_t l = b[8] | (b[9] << 8) | (b[10] << 16) | (uint32_t(b[11]) << 24);
      if (b.size() < 12 + l + 16 || !kb.classKeys.count(cls)) return fail("keychain: bad item");
      auto itemKey = aesUnwrap(kb.classKeys.at(cls), b.subspan(12, l));
      if (!itemKey) return fail("keychain: item key does not unwrap");
      // The last 16 bytes are not part of the encrypted attributes. In a blob of 200 bytes with a
      // 40-byte wrapped key, they start at 52 and run for 132 bytes.
      Bytes plain = aesCtr(*itemKey, b.subspan(12 + l, b.size() - 12 - l - 16));
      ByteView in(plain), set;
      // One outer element wraps the whole set. Each entry inside it is again an element, holding a
      // key element and a value element.
      if (!readDer(in, set)) return fail("keychain: bad attributes");
      std::vector<std::string> ak;
      std::vector<ValuePtr> av;
      ByteView entry;
      while (!set.empty() && readDer(set, entry)) {
        ByteView k, v;
        // A malformed entry ends the item, which keeps the attributes read so far.
        if (!readDer(entry, k) || !readDer(entry, v)) break;
        std::string key = toString(k);
        ak.push_back(key);
        // The packed form does not say which values were data, so "v_Data" comes back as data and
        // the others come back as strings.
        av.push_back(key == "v_Data" ? Value::data(Bytes(v.begin(), v.end())) : Value::string(toString(v)));
      }
      items.push_back(Value::dict(std::move(ak), std::move(av)));
    }
    keys.push_back(root->keys()[i]);
    values.push_back(Value::array(std::move(items)));
  }
  return encodePlist(Value::dict(std::move(keys), std::move(values)), plist::PlistFormat::Binary);
}

bool isKeychain(const PhoneFile& f) {
  return f.domain == "KeychainDomain" && f.relativePath == proto::kKeychainFile;
}

// ---- the record's manifest ----

struct Encryption {
  SimKeybag keybag;
  // Random for each backup. It encrypts the manifest database and is stored in the manifest list,
  // wrapped under class 4.
  Bytes manifestKey;
};

// With `enc` null the record is marked as not encrypted and gets no keybag or key. Otherwise a
// reader needs both: the password opens the keybag, its class 4 key unwraps the manifest key, and
// that key opens the database.
Result<Bytes> manifestPlist(const Phone& phone, const Encryption* enc, const std::string& password) {
  std::vector<std::string> appKeys;
  std::vector<ValuePtr> appValues;
  for (const auto& a : phone.apps) {
    appKeys.push_back(a.bundleID);
    appValues.push_back(Value::dict({{"CFBundleIdentifier", a.bundleID},
                                     {"CFBundleVersion", a.bundleVersion},
                                     {"ContainerContentClass", "Data/Application"},
                                     {"Path", a.bundlePath}}));
  }
  const auto& id = phone.identity;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return encodePlist(
      Value::dict({
          {proto::kManifestApplications, Value::dict(std::move(appKeys), std::move(appValues))},
          {proto::kManifestBackupKeyBag, enc ? Value::data(enc->keybag.serialize(password)) : nullptr},
          {proto::kManifestDate, plist::Date::fromUnix(now.count())},
          {proto::kManifestIsEncrypted, enc != nullptr},
          {proto::kManifestKey, enc ? Value::data(wrapWithClass(enc->keybag, kManifestClass, enc->manifestKey)) : nullptr},
          {proto::kManifestLockdown, Value::dict({{"BuildVersion", id.buildVersion},
                                                  {"DeviceName", id.deviceName},
                                                  {"ProductType", id.productType},
                                                  {"ProductVersion", id.productVersion},
                                                  {"SerialNumber", id.serialNumber},
                                                  {"UniqueDeviceID", id.udid}})},
          {proto::kManifestSystemDomainsVersion, "24.0"},
          {proto::kManifestVersion, "10.0"},
          {proto::kManifestWasPasscodeSet, false},
      }),
      plist::PlistFormat::Binary);
}

Result<Bytes> statusPlist(bool full) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return encodePlist(Value::dict({{proto::kStatusBackupState, proto::kStatusStateNew},
                                  {proto::kStatusDate, plist::Date::fromUnix(now.count())},
                                  {proto::kStatusIsFullBackup, full},
                                  {proto::kStatusSnapshotState, proto::kStatusSnapshotFinished},
                                  {proto::kStatusUuid, sampletree::sampleUUID("status:" + std::to_string(now.count()))},
                                  {proto::kStatusVersion, proto::kStatusVersionValue}}),
                     plist::PlistFormat::Binary);
}

// A record read back: its rows with their metadata, and how to decrypt what it stores.
struct RecordRow {
  std::string id, domain, relativePath;
  // 2 marks a folder and 4 a link; readRecordFiles() takes anything else as a regular file.
  int flags = 0;
  uint32_t mode = 0644;
  int64_t mtime = 0;
  std::string target;
  Bytes wrappedKey;  // empty when not encrypted
  uint64_t size = 0;
};

struct ReadRecord {
  std::vector<RecordRow> rows;
  // Set only once the password has opened the keybag. readRecordFiles() and restore() take its
  // presence as the sign that the stored files are encrypted.
  std::optional<SimKeybag> keybag;
};

// Parses a row's keyed archive: mode, time, size, link target and the wrapped file key.
void parseRowRecord(ByteView blob, RecordRow& row) {
  // A blob that cannot be parsed leaves the row's defaults in place and is not reported as an
  // error.
  auto tree = plist::DecodePlistTree(blob);
  if (!tree) return;
  ValuePtr objects = (*tree)->get("$objects");
  ValuePtr top = (*tree)->getPath({"$top", "root"});
  // "$top" holds the index of the root object within "$objects". Indexes come from the record, so
  // they are checked against the array before use.
  if (!objects || !top || !top->isUid() || top->bits() >= objects->size()) return;
  ValuePtr root = objects->at(top->bits());
  // Follows a reference from the root object: if "Target" holds UID 3, the result is object 3. A
  // key that is absent, not a UID or out of range gives null.
  auto deref = [&](std::string_view key) -> ValuePtr {
    ValuePtr u = root->get(key);
    if (!u || !u->isUid() || u->bits() >= objects->size()) return nullptr;
    return objects->at(u->bits());
  };
  // Keeps the permission bits and drops the file type, so 0100644 becomes 0644.
  row.mode = static_cast<uint32_t>(root->getInt("Mode", 0100644)) & 07777;
  row.mtime = root->getInt("LastModified", 0);
  row.size = root->getUint("Size", 0);
  if (ValuePtr t = deref("Target")) row.target = t->str();
  if (ValuePtr k = deref(proto::kArchiveEncryptionKey))
    if (ValuePtr d = k->get("NS.data"); d && d->isData()) row.wrappedKey = d->bytes();
}

Result<std::vector<RecordRow>> readRows(ByteView db) {
  // SQLite opens a database by path, so the bytes go through a temporary file.
  TempDir tmp;
  fs::path path = fs::path(tmp.path()) / "Manifest.db";
  TRY(writeFileAtomic(path, db, 0600));
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it still has to be closed.
    sqlite3_close(h);
    return fail("manifest database: cannot open");
  }
  sqlite3_stmt* q = nullptr;
  std::vector<RecordRow> rows;
  // SQLite reads the file lazily, so bytes that are not a database show up here and not at the
  // open.
  if (sqlite3_prepare_v2(h, "SELECT fileID, domain, relativePath, flags, file FROM Files ORDER BY domain, relativePath",
                         -1, &q, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return fail("manifest database: not a manifest");
  }
  while (sqlite3_step(q) == SQLITE_ROW) {
    RecordRow r;
    auto text = [&](int c) {
      // A NULL column gives a null pointer, which must not reach std::string.
      const unsigned char* t = sqlite3_column_text(q, c);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    r.id = text(0);
    r.domain = text(1);
    r.relativePath = text(2);
    r.flags = sqlite3_column_int(q, 3);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(q, 4));
    // The blob pointer is good only until the next step, so the row is parsed at once.
    parseRowRecord(ByteView(blob, static_cast<size_t>(sqlite3_column_bytes(q, 4))), r);
    rows.push_back(std::move(r));
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(q);
  sqlite3_close(h);
  return rows;
}

// An outcome the device tells the host in a final status. A failed Result is different: it ends
// the operation without one.
struct DeviceFailure {
  int64_t code;
  std::string text;
};

// Reads the host's record of this device: manifest list and database, unlocked with the password
// when encrypted. A device failure (wrong or missing password, no record) comes back in `failure`.
Result<ReadRecord> readRecordManifest(LinkDevice& d, const std::string& udid, const std::string& password,
                                      std::optional<DeviceFailure>& failure) {
  std::string plistName = udid + "/" + std::string(proto::kManifestPlist);
  std::string dbName = udid + "/" + std::string(proto::kManifestDb);
  auto got = TRY(download(d, {plistName, dbName}, 5.0));
  // download() leaves out files the host could not open, so a missing name means there is no
  // usable record.
  if (!got.count(plistName) || !got.count(dbName)) {
    failure = DeviceFailure{proto::kCodeNotFound, "No backup found for this device"};
    return ReadRecord{};
  }
  ValuePtr manifest = TRY(plist::DecodePlistTree(got[plistName]));
  // When `failure` is set the returned record has no rows, so callers must test `failure` first.
  ReadRecord rec;
  Bytes db = got[dbName];
  // For a record that is not encrypted, a given password is ignored.
  if (manifest->getBool(proto::kManifestIsEncrypted)) {
    if (password.empty()) {
      failure = DeviceFailure{proto::kCodeWrongPassword, "The backup is encrypted and no password was given"};
      return rec;
    }
    ValuePtr bag = manifest->get(proto::kManifestBackupKeyBag);
    // Each step feeds the next: password to keybag, keybag to manifest key, manifest key to
    // database.
    rec.keybag = bag && bag->isData() ? SimKeybag::unlock(bag->bytes(), password) : std::nullopt;
    ValuePtr mk = manifest->get(proto::kManifestKey);
    std::optional<Bytes> key;
    if (rec.keybag && mk && mk->isData()) key = unwrapWithClass(*rec.keybag, mk->bytes());
    std::optional<Bytes> plain = key ? aesCbcDecrypt(*key, db, false) : std::nullopt;
    // A break anywhere in that chain is reported as a wrong password, including a missing keybag
    // or key.
    if (!plain) {
      failure = DeviceFailure{proto::kCodeWrongPassword, "Wrong password"};
      return rec;
    }
    db = std::move(*plain);
  }
  rec.rows = TRY(readRows(db));
  return rec;
}

// The stored files of the rows, decrypted; the phone's files as the record holds them.
Result<std::vector<PhoneFile>> readRecordFiles(LinkDevice& d, const std::string& udid, const ReadRecord& rec) {
  std::vector<PhoneFile> files;
  // Points into `rec.rows`, which must not change until the last flush.
  std::vector<const RecordRow*> pending;
  // Fetches the waiting files with one download request, decrypts them and adds them to `files`.
  auto flush = [&]() -> Status {
    std::vector<std::string> names;
    for (const auto* r : pending) names.push_back(storedName(udid, r->id));
    // Progress runs from 10 to 90: with 40 of 100 rows done it is 42. The max() avoids a division
    // by zero for a record without rows.
    auto got = TRY(download(d, names, 10.0 + 80.0 * double(files.size()) / double(std::max<size_t>(1, rec.rows.size()))));
    for (const auto* r : pending) {
      PhoneFile f{r->domain, r->relativePath, FileKind::File, {}, r->mode, r->mtime};
      auto it = got.find(storedName(udid, r->id));
      // One missing file fails the whole read, so a restore does not replace the phone's files
      // with a partial set.
      if (it == got.end()) return fail("record: missing file " + r->id);
      f.data = std::move(it->second);
      if (rec.keybag) {
        // Every file has its own key, stored wrapped in its row, so the keybag is needed for each
        // one.
        auto key = unwrapWithClass(*rec.keybag, r->wrappedKey);
        auto plain = key ? aesCbcDecrypt(*key, f.data, true) : std::nullopt;
        if (!plain) return fail("record: file " + r->id + " does not decrypt");
        f.data = std::move(*plain);
      }
      files.push_back(std::move(f));
    }
    pending.clear();
    return ok();
  };
  for (const auto& r : rec.rows) {
    if (r.flags == 2) {
      files.push_back({r.domain, r.relativePath, FileKind::Folder, {}, r.mode, r.mtime});
    } else if (r.flags == 4) {
      // A link carries its target as its data; nothing is downloaded for it.
      files.push_back({r.domain, r.relativePath, FileKind::Link, toBytes(r.target), r.mode, r.mtime});
    } else {
      pending.push_back(&r);
      if (pending.size() == kBatchFiles) TRY(flush());
    }
  }
  // Sends the remainder that did not fill a batch.
  TRY(flush());
  // Folders and links were added at once while regular files waited for their batch, so the order
  // of the query is lost and has to be restored.
  std::sort(files.begin(), files.end(), [](const PhoneFile& a, const PhoneFile& b) {
    return std::tie(a.domain, a.relativePath) < std::tie(b.domain, b.relativePath);
  });
  return files;
}

// ---- operations ----

struct Op {
  // Op borrows the link, the state and the device, and must not outlive the serve() call that made
  // it.
  LinkDevice& d;
  SimBackupState& st;
  FakeDevice& device;
  std::string udid;
  // A copy taken when the request arrived, so a switch changed during a run affects later requests
  // only.
  BackupSwitches sw;

  Status finish(int64_t code, std::string_view text, ValuePtr content = nullptr) {
    // The "end-code" switch replaces the reported result, success or failure alike. Work already
    // done stays done: a restore has replaced the phone's files by then.
    if (sw.endCode) {
      code = *sw.endCode;
      text = "Simulated failure";
    }
    return d.sendFinalStatus(code, text, content);
  }

  Status backup() {
    std::shared_ptr<const Phone> current;
    std::string password;
    {
      // The lock covers only the copying, so the state stays usable during the long transfer. A
      // restore that replaces `st.phone` meanwhile does not disturb this run, which holds its own
      // pointer.
      std::lock_guard lock(st.mu);
      current = st.phone;
      password = st.password;
    }
    // An encrypted backup changes the keychain's form, so it works on a copy.
    std::optional<Phone> changed;
    if (!password.empty()) changed = *current;
    // A reference, so the later change to the keychain in `changed` is seen through `phone` too.
    const Phone& phone = changed ? *changed : *current;
    // A purge request the host does not support: the device goes on without it.
    TRY(ask(d, {S(proto::kPurgeDiskSpace)}));
    LinkStatus space = TRY(ask(d, {S(proto::kGetFreeDiskSpace)}));
    uint64_t need = 0;
    for (const auto& f : phone.files) need += f.data.size();
    // A reply without an integer skips this check. With 1000 free and files of 600 and 500, the
    // need is 1100 and the backup ends with code 105.
    if (space.value && space.value->isInteger() && space.value->bits() < need)
      return finish(kCodeNoSpace, "Insufficient free disk space on the host");

    // Asked before anything is created, to learn whether an earlier manifest database exists.
    LinkStatus listing = TRY(ask(d, {S(proto::kContentsOfDirectory), S(udid)}));
    std::string snapshot = udid + "/" + std::string(kSnapshot);
    TRY(ask(d, {S(proto::kCreateDirectory), S(snapshot)}));
    // The previous manifest database is kept in the snapshot until the new one is in place.
    if (listing.value && listing.value->has(proto::kManifestDb))
      TRY(ask(d, {S(proto::kCopyItem), S(udid + "/" + std::string(proto::kManifestDb)),
                  S(snapshot + "/" + std::string(proto::kManifestDb) + ".previous")}));

    std::optional<Encryption> enc;
    if (!password.empty()) {
      // Each backup gets a new keybag and manifest key, so nothing from an earlier record is
      // reused.
      enc = Encryption{SimKeybag::create(st.iterations, st.dpIterations), randomBytes(32)};
    }
    // Wrapped file keys by file id, filled during the uploads and written to the manifest database
    // afterwards.
    std::map<std::string, Bytes> wrappedKeys;
    // An encrypted backup carries the keychain's items one by one encrypted; the record lists
    // that form, so its sizes are the ones a reader sees after decrypting the file.
    if (enc)
      for (auto& f : changed->files)
        if (isKeychain(f) && f.kind == FileKind::File) f.data = TRY(encryptKeychain(enc->keybag, f.data));

    // Collected after the keychain was replaced. The pointers lead into `phone.files`, which must
    // not change until the uploads are over.
    std::vector<const PhoneFile*> regular;
    for (const auto& f : phone.files)
      if (f.kind == FileKind::File) regular.push_back(&f);
    size_t done = 0;
    bool first = true;
    while (done < regular.size()) {
      // Progress runs from 5 towards 90: after 32 of 64 files it is 47.5. With no regular files
      // the loop does not run, so the division is never by zero.
      double progress = 5.0 + 85.0 * double(done) / double(regular.size());
      TRY(d.request({S(proto::kUploadFiles), Value::emptyDict(), Value::real(progress)}));
      for (size_t n = 0; n < kBatchFiles && done < regular.size(); ++n, ++done) {
        const PhoneFile& f = *regular[done];
        std::string id = fileID(f);
        ByteView data = f.data;
        // Declared outside the branch because `data` becomes a view of it and is still read by the
        // upload below.
        Bytes encrypted;
        if (enc) {
          // A new key for each file; just its wrapped form is kept.
          Bytes key = randomBytes(32);
          wrappedKeys[id] = wrapWithClass(enc->keybag, kFileClass, key);
          encrypted = aesCbcEncrypt(key, f.data, true);
          data = encrypted;
        }
        // Sends both names and half of the first file's data, then closes without an end frame. Of
        // 10 bytes the host gets 5.
        if (first && sw.closeInUpload) {
          TRY(d.frameString(deviceName(phone, f)));
          TRY(d.frameString(storedName(udid, id)));
          TRY(d.block(proto::kCodeFileData, data.first(data.size() / 2)));
          (void)d.close();
          return fail("closed inside an upload");
        }
        first = false;
        TRY(d.uploadFile(deviceName(phone, f), storedName(udid, id), data, kBlockSize));
      }
      // Only the last batch carries this extra file, inside the same upload request and ahead of
      // its terminator.
      if (done == regular.size()) {
        // A file that changed while it was read: the device reports a failure for it.
        TRY(d.frameString("/var/mobile/Library/Caches/vanished.tmp"));
        TRY(d.frameString(snapshot + "/vanished"));
        // Takes the place of the end frame, so the host gets two names and an error text but no
        // data.
        TRY(d.block(proto::kCodeRemoteError, asBytes(std::string_view("file changed while reading"))));
      }
      TRY(d.endUpload());
      // The host's status has to be read here, or the next exchange would take it for its own
      // answer.
      TRY(d.receiveStatus());
    }

    // The bookkeeping files go into the snapshot, then move into place.
    TempDir tmp;
    fs::path dbPath = fs::path(tmp.path()) / "Manifest.db";
    // Has to come after the uploads, since they fill the table of wrapped keys.
    TRY(sampletree::writeManifestDB(phone, dbPath, enc ? &wrappedKeys : nullptr));
    Bytes db = TRY(readFile(dbPath, size_t{1} << 30));
    // The database is encrypted as a whole with the manifest key, not with a file key of its own.
    if (enc) db = aesCbcEncrypt(enc->manifestKey, db, false);
    Bytes manifest = TRY(manifestPlist(phone, enc ? &*enc : nullptr, password));
    Bytes status = TRY(statusPlist(true));
    TRY(d.request({S(proto::kUploadFiles), Value::emptyDict(), Value::real(95.0)}));
    // The pairs hold pointers, so the loop does not copy the buffers.
    for (auto [name, bytes] : {std::pair{proto::kManifestDb, &db}, std::pair{proto::kManifestPlist, &manifest},
                               std::pair{proto::kStatusPlist, &status}})
      TRY(d.uploadFile("/var/mobile/Library/Backup/" + std::string(name), snapshot + "/" + std::string(name), *bytes,
                       kBlockSize));
    TRY(d.endUpload());
    TRY(d.receiveStatus());
    std::vector<std::string> mk;
    std::vector<ValuePtr> mv;
    for (auto name : {proto::kManifestDb, proto::kManifestPlist, proto::kStatusPlist}) {
      // Keys are the paths in the snapshot and values the places they move to: "U/Snapshot/" plus
      // a name becomes "U/" plus that name.
      mk.push_back(snapshot + "/" + std::string(name));
      mv.push_back(S(udid + "/" + std::string(name)));
    }
    TRY(ask(d, {S(proto::kMoveFiles), Value::dict(std::move(mk), std::move(mv)), Value::emptyDict(), Value::real(99.0)}));
    // Must follow the move, or the new files would be removed with the folder. The copy of the
    // previous database goes with it.
    TRY(ask(d, {S(proto::kRemoveItems), Value::array({S(snapshot)}), Value::emptyDict(), Value::real(100.0)}));
    return finish(0, "");
  }

  Status restore(const ValuePtr& req) {
    ValuePtr opts = req->get(proto::kKeyOptions);
    std::string password = opts ? opts->getString(proto::kKeyPassword) : "";
    // Rebooting is the default: it is skipped only when the options say so.
    bool reboot = !opts || opts->getBool(proto::kOptRestoreShouldReboot, true);
    std::optional<DeviceFailure> failure;
    ReadRecord rec = TRY(readRecordManifest(d, udid, password, failure));
    if (failure) return finish(failure->code, failure->text);
    std::vector<PhoneFile> files = TRY(readRecordFiles(d, udid, rec));
    if (rec.keybag)
      for (auto& f : files)
        if (isKeychain(f) && f.kind == FileKind::File) f.data = TRY(decryptKeychain(*rec.keybag, f.data));
    {
      std::lock_guard lock(st.mu);
      // A new object is built and swapped in, so a backup still reading the old one is not
      // disturbed. Identity and apps stay; the files are replaced, not merged.
      auto restored = std::make_shared<Phone>();
      restored->identity = st.phone->identity;
      restored->apps = st.phone->apps;
      restored->files = std::move(files);
      st.phone = std::move(restored);
    }
    // The result goes out before the reboot hook runs. If sending fails, there is no reboot.
    TRY(finish(0, ""));
    if (reboot) {
      std::lock_guard lock(st.mu);
      ++st.reboots;
      if (st.reboot) {
        auto fn = st.reboot;
        // The hook runs on its own thread because `st.mu` is held here. The thread has its own
        // copy, so it can outlive this connection.
        std::thread([fn] { fn(); }).detach();
      }
    }
    return ok();
  }

  Status unback(const ValuePtr& req) {
    // The password sits in the request itself here, while a restore has it among the options.
    std::string password = req->getString(proto::kKeyPassword);
    std::optional<DeviceFailure> failure;
    ReadRecord rec = TRY(readRecordManifest(d, udid, password, failure));
    if (failure) return finish(failure->code, failure->text);
    // A temporary phone for laying out the tree; the one in the state is left as it is.
    Phone phone;
    {
      std::lock_guard lock(st.mu);
      phone.identity = st.phone->identity;
      phone.apps = st.phone->apps;
    }
    phone.files = TRY(readRecordFiles(d, udid, rec));
    // The keychain stays in its encrypted item form: a reader unlocks it with the backup's keybag.
    TempDir tmp;
    fs::path tree = fs::path(tmp.path()) / "tree";
    // The tree is written to disk first, and the walk below turns it into folder requests and
    // uploads.
    TRY(sampletree::writeUnbackTree(phone, tree));
    std::string base = std::string(proto::kUnbackFolder) + "/" + udid;
    std::vector<std::pair<std::string, fs::path>> uploads;
    std::vector<std::string> folders;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = fs::relative(it->path(), tree).string();
      // Skips "Apps" and what lies under it; a name such as "Apps2" would still be sent.
      if (rel == "Apps" || rel.rfind("Apps/", 0) == 0) continue;  // the host gathers app folders itself
      // Tested first because the two checks below follow links and would take one for its target.
      if (it->is_symlink()) continue;
      // The walk reaches a folder before its contents, so parents come before children in the
      // list.
      if (it->is_directory()) folders.push_back(rel);
      else if (it->is_regular_file()) uploads.emplace_back(rel, it->path());
    }
    // Folders are requested before the upload starts, as no other request can go between its
    // frames.
    for (const auto& f : folders) TRY(ask(d, {S(proto::kCreateDirectory), S(base + "/" + f)}));
    TRY(d.request({S(proto::kUploadFiles), Value::emptyDict(), Value::real(50.0)}));
    for (const auto& [rel, path] : uploads) {
      Bytes data = TRY(readFile(path, size_t{1} << 31));
      if (sw.closeInUpload) {
        TRY(d.frameString("/" + rel));
        TRY(d.frameString(base + "/" + rel));
        TRY(d.block(proto::kCodeFileData, ByteView(data).first(data.size() / 2)));
        (void)d.close();
        return fail("closed inside an upload");
      }
      TRY(d.uploadFile("/" + rel, base + "/" + rel, data, kBlockSize));
    }
    TRY(d.endUpload());
    TRY(d.receiveStatus());
    return finish(0, "");
  }

  Status changePassword(const ValuePtr& req) {
    std::string oldPw = req->getString(proto::kKeyOldPassword), newPw = req->getString(proto::kKeyNewPassword);
    {
      std::lock_guard lock(st.mu);
      // The old password matters only if one is set; otherwise it is ignored.
      if (!st.password.empty() && oldPw != st.password)
        return finish(proto::kCodeWrongPassword, "The old password is not correct");
      // Going from no password to no password is a success that changes nothing.
      if (st.password.empty() && newPw.empty()) return finish(0, "");
      // An empty new password turns encryption off. A record already on the host is not rewritten,
      // so it still opens with the password it was made with.
      st.password = newPw;
    }
    // Publishes the new setting in the device's values, where addBackupService() first set it to
    // false.
    device.setValue(std::string(proto::kLockdownBackupDomain), std::string(proto::kLockdownWillEncrypt),
                    Value::boolean(!newPw.empty()));
    // The change is made; the host never hears so.
    if (sw.closeInPasswordChange) return d.close();
    return finish(0, "");
  }

  Status info() {
    std::lock_guard lock(st.mu);
    // The text reads like "Phone (U), 12 items, not encrypted". Folders and links count as items.
    return finish(0, "", S(st.phone->identity.deviceName + " (" + st.phone->identity.udid + "), " +
                           std::to_string(st.phone->files.size()) + " items, " +
                           (st.password.empty() ? "not encrypted" : "encrypted")));
  }

  Status list() {
    LinkStatus listing = TRY(ask(d, {S(proto::kContentsOfDirectory), S(udid)}));
    std::string text;
    // One name per line; a reply without a dictionary gives an empty text.
    if (listing.value && listing.value->isDict())
      for (const auto& k : listing.value->keys()) text += k + "\n";
    return finish(0, "", S(text));
  }
};

// Handles one request per connection. A failed handshake or an unreadable request ends it without
// an answer.
void serve(StreamPtr s, std::shared_ptr<SimBackupState> st, FakeDevice* device) {
  LinkDevice d(std::move(s));
  if (!d.handshake()) return;
  auto req = d.receiveRequest();
  if (!req) return;
  // Counted as soon as a request is read, so silent runs and unknown names are included.
  ++st->requests;
  std::string name = (*req)->getString(proto::kKeyMessageName);
  Op op{d, *st, *device, (*req)->getString(proto::kKeyTargetIdentifier), {}};
  {
    std::lock_guard lock(st->mu);
    op.sw = st->switches;
    // A request that names no target is taken to mean this phone.
    if (op.udid.empty()) op.udid = st->phone->identity.udid;
  }
  if (op.sw.silent) {
    // Reads and drops messages until the link ends, so the host gets no answer to its request.
    while (d.receive()) {
    }
    return;
  }
  Status r = ok();
  if (name == proto::kBackup) r = op.backup();
  else if (name == proto::kRestore) r = op.restore(*req);
  else if (name == proto::kUnback) r = op.unback(*req);
  else if (name == proto::kChangePassword) r = op.changePassword(*req);
  else if (name == proto::kInfo) r = op.info();
  else if (name == proto::kList) r = op.list();
  else r = d.sendFinalStatus(1, "Unknown request " + name);
  (void)r;
  // The device waits for the host to hang up.
  (void)d.receive();
  (void)d.close();
}

}  // namespace

std::shared_ptr<SimBackupState> addBackupService(FakeDevice& device, std::shared_ptr<AfcFs> media,
                                                 std::shared_ptr<SimServiceState> services, Phone phone) {
  auto st = std::make_shared<SimBackupState>();
  st->media = std::move(media);
  // `services` may be null, in which case the phone's apps are not listed there.
  if (services) {
    std::lock_guard lock(services->mu);
    for (const auto& a : phone.apps) {
      SimApp app;
      app.bundleId = a.bundleID;
      app.name = a.displayName;
      app.displayName = a.displayName;
      app.version = a.bundleVersion;
      app.shortVersion = a.shortVersion;
      app.container = a.container;
      app.groupContainers = a.groupContainers;
      app.sinf = a.applicationSINF;
      app.metadata = a.iTunesMetadata;
      services->apps.push_back(std::move(app));
    }
  }
  // The device's own identifier and name replace those in `phone`. This has to happen before the
  // object becomes constant.
  phone.identity.udid = device.udid();
  phone.identity.deviceName = device.info().name;
  st->phone = std::make_shared<const Phone>(std::move(phone));
  device.setValue(std::string(proto::kLockdownBackupDomain), std::string(proto::kLockdownWillEncrypt),
                  Value::boolean(false));
  // A plain pointer, so the device must outlive the connections it serves. The handler shares
  // ownership of the state.
  FakeDevice* dev = &device;
  device.addService(std::string(proto::kServiceName), [st, dev](StreamPtr s) { serve(std::move(s), st, dev); });
  std::lock_guard lock(registryMu);
  // A second service for the same device identifier replaces the first in the registry.
  registry()[device.udid()] = st;
  return st;
}

std::shared_ptr<SimBackupState> simBackupState(const std::string& udid) {
  std::lock_guard lock(registryMu);
  auto it = registry().find(udid);
  // Null for an unknown device and for one whose state is gone. Otherwise the caller shares
  // ownership while using it.
  return it == registry().end() ? nullptr : it->second.lock();
}

bool applyBackupSwitch(SimBackupState& st, std::string_view text) {
  // Held for the whole call, including the work on the media file system. Switches add up until
  // "clear" resets them.
  std::lock_guard lock(st.mu);
  // Expects `st.mu` to be held. A handle of 0 means that no lock is held, so calling it again does
  // nothing.
  auto release = [&] {
    if (st.heldLockHandle && st.media) {
      st.media->lock(st.heldLockHandle, afc::kLockUnlock);
      st.media->close(st.heldLockHandle);
    }
    st.heldLockHandle = 0;
  };
  if (text == "close-in-upload") st.switches.closeInUpload = true;
  else if (text == "silent") st.switches.silent = true;
  else if (text == "close-in-password-change") st.switches.closeInPasswordChange = true;
  else if (text.rfind("end-code=", 0) == 0) {
    int64_t code = 0;
    // The prefix is nine characters long.
    std::string_view v = text.substr(9);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    // The whole rest must be a number: "end-code=105" is accepted, while "end-code=105x" and
    // "end-code=" are refused.
    if (ec != std::errc() || p != v.data() + v.size()) return false;
    st.switches.endCode = code;
  }
  else if (text == "hold-sync-lock") {
    // Holding the lock twice is a success that opens nothing new; without a media file system it
    // is a failure.
    if (!st.media || st.heldLockHandle) return st.media != nullptr;
    uint64_t h = 0;
    if (st.media->open(std::string(proto::kSyncLockFile), proto::kLockFileOpenMode, h) != 0) return false;
    st.media->lock(h, afc::kLockExclusive);
    // Kept open so the lock stays held until "clear" releases it.
    st.heldLockHandle = h;
    st.switches.holdSyncLock = true;
  } else if (text == "clear") {
    // Resetting the switches does not free the sync lock, so it is released explicitly.
    release();
    st.switches = {};
  } else {
    return false;
  }
  return true;
}

}  // namespace tovrax::fakes
