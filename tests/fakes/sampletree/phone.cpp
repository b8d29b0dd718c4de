#include "tests/fakes/sampletree/phone.h"

#include <jpeglib.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "base/files.h"
#include "plist/plist.h"

namespace tovrax::sampletree {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using plist::ValuePtr;

struct Script {
  std::string_view name;
  std::string_view text;
};
constexpr Script kScripts[] = {
#include "sample_sql.inc"
};

Bytes binaryPlist(const ValuePtr& root) {
  auto b = plist::EncodePlistBytes(root, plist::PlistFormat::Binary);
  if (!b) std::abort();  // only fixed trees of our own are encoded here
  return std::move(*b);
}

}  // namespace

std::string sampleUUID(std::string_view name) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), d);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

namespace {

// splitmix64: the same sequence on every platform and library.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

// A small real JPEG: a colour gradient that differs with the seed.
Bytes jpegImage(int width, int height, uint32_t seed) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  c.write_JFIF_header = TRUE;
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(width * 3);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < width; x++) {
      row[x * 3] = static_cast<unsigned char>(x * 255 / width);
      row[x * 3 + 1] = static_cast<unsigned char>(c.next_scanline * 255 / height);
      row[x * 3 + 2] = static_cast<unsigned char>(seed * 37);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

class Builder {
 public:
  explicit Builder(Phone& p) : p_(p) {}
  void file(std::string domain, std::string rel, Bytes data, uint32_t mode = 0644) {
    p_.files.push_back({std::move(domain), std::move(rel), FileKind::File, std::move(data), mode, kSampleTime});
  }
  void link(std::string domain, std::string rel, std::string_view target) {
    p_.files.push_back({std::move(domain), std::move(rel), FileKind::Link, toBytes(target), 0755, kSampleTime});
  }
  void folder(std::string domain, std::string rel) {
    p_.files.push_back({std::move(domain), std::move(rel), FileKind::Folder, {}, 0755, kSampleTime});
  }
  void addDatabase(std::string domain, std::string rel, std::string_view scriptName) {
    auto db = databaseFromSQL(sqlScript(scriptName));
    if (!db) {
      std::fprintf(stderr, "sample database %.*s: %s\n", int(scriptName.size()), scriptName.data(),
                   db.error().text().c_str());
      std::abort();
    }
    file(std::move(domain), std::move(rel), std::move(*db));
  }
  // Lists every parent folder and each domain's root (as a device's manifest does), then sorts.
  void finish() {
    std::set<std::pair<std::string, std::string>> have;
    for (const auto& f : p_.files) have.insert({f.domain, f.relativePath});
    std::vector<PhoneFile> extra;
    for (const auto& f : p_.files) {
      std::string rel = f.relativePath;
      while (true) {
        auto cut = rel.rfind('/');
        rel = cut == std::string::npos ? std::string() : rel.substr(0, cut);
        if (have.insert({f.domain, rel}).second)
          extra.push_back({f.domain, rel, FileKind::Folder, {}, 0755, kSampleTime});
        if (rel.empty()) break;
      }
    }
    for (auto& e : extra) p_.files.push_back(std::move(e));
    std::sort(p_.files.begin(), p_.files.end(), [](const PhoneFile& a, const PhoneFile& b) {
      return std::tie(a.domain, a.relativePath) < std::tie(b.domain, b.relativePath);
    });
    std::sort(p_.apps.begin(), p_.apps.end(),
              [](const PhoneApp& a, const PhoneApp& b) { return a.bundleID < b.bundleID; });
  }

 private:
  Phone& p_;
};

PhoneApp makeApp(std::string id, std::string name, std::string shortVersion, std::string bundleVersion,
                 std::vector<std::string> groups) {
  PhoneApp a;
  a.bundleID = id;
  a.displayName = name;
  a.shortVersion = shortVersion;
  a.bundleVersion = bundleVersion;
  a.bundlePath = "/private/var/containers/Bundle/Application/" + sampleUUID("bundle:" + id) + "/" + name + ".app";
  a.container = "/private/var/mobile/Containers/Data/Application/" + sampleUUID("data:" + id);
  for (auto& g : groups)
    a.groupContainers[g] = "/private/var/mobile/Containers/Shared/AppGroup/" + sampleUUID("group:" + g);
  // An app's protection record: a box as it is stored, size then type, then a fixed payload.
  std::string sinf = std::string("\0\0\0\x28sinf\0\0\0\x20schm", 16) + "sample protection " + id.substr(0, 2);
  sinf.resize(40, '\0');
  a.applicationSINF = toBytes(sinf);
  a.iTunesMetadata = binaryPlist(Value::dict({
      {"artistName", "Example Co."},
      {"bundleShortVersionString", shortVersion},
      {"bundleVersion", bundleVersion},
      {"genre", "Productivity"},
      {"itemId", int64_t(1000000000 + id.size())},
      {"itemName", name},
      {"softwareVersionBundleId", id},
  }));
  return a;
}

}  // namespace

const PhoneFile* Phone::find(std::string_view domain, std::string_view relativePath) const {
  for (const auto& f : files)
    if (f.domain == domain && f.relativePath == relativePath) return &f;
  return nullptr;
}

const PhoneApp* Phone::app(std::string_view bundleID) const {
  for (const auto& a : apps)
    if (a.bundleID == bundleID) return &a;
  return nullptr;
}

std::string_view sqlScript(std::string_view name) {
  for (const auto& s : kScripts)
    if (s.name == name) return s.text;
  return {};
}

Result<Bytes> databaseFromSQL(std::string_view script) {
  if (script.empty()) return fail(Error("sample database: no script"));
  std::string dir = "/tmp/tvx-sqlXXXXXX";
  if (!::mkdtemp(dir.data())) return fail(Error("sample database: temporary folder"));
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  std::string path = dir + "/db.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return fail(Error("sample database: open"));
  }
  char* msg = nullptr;
  std::string sql(script);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return fail(Error("sample database: " + why));
  return readFile(path, size_t{1} << 30);
}

Phone buildPhone(const Options& options) {
  Phone p;
  p.identity = {options.udid.empty() ? std::string(kSampleUDID) : options.udid,
                "Sample iPhone", "iPhone13,2", "iPhone 12", "17.5.1", "21F90", "F17ZK0SAMPLE"};
  Builder b(p);

  b.file("HomeDomain", "Library/Preferences/com.apple.springboard.plist",
         binaryPlist(Value::dict({{"SBAutoLockTime", 60}, {"SBShowBatteryPercentage", true}})), 0600);
  b.file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", jpegImage(64, 48, 1));
  b.file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0002.JPG", jpegImage(48, 64, 2));

  const std::string notes = "com.example.fieldnotes", notesGroup = "group.com.example.fieldnotes";
  const std::string tides = "com.example.tidepool";
  p.apps.push_back(makeApp(notes, "FieldNotes", "2.4", "240", {notesGroup}));
  p.apps.push_back(makeApp(tides, "Tidepool", "1.0.3", "17", {}));

  b.file("AppDomain-" + notes, "Documents/Inbox/note1.txt", toBytes("Check the tide tables before leaving.\n"));
  b.addDatabase("AppDomain-" + notes, "Documents/notes.sqlite", "fieldnotes");
  b.link("AppDomain-" + notes, "Documents/latest", "Inbox/note1.txt");
  b.file("AppDomain-" + notes, "Library/Preferences/" + notes + ".plist",
         binaryPlist(Value::dict({{"LastNotebook", 1}, {"SortOrder", "modified"}})));
  b.file("AppDomain-" + tides, "Documents/stations.json",
         toBytes("[{\"id\":\"8454000\",\"name\":\"Providence\"},{\"id\":\"9414290\",\"name\":\"San Francisco\"}]\n"));
  b.folder("AppDomain-" + tides, "Library/Caches");
  b.file("AppDomainGroup-" + notesGroup, "Library/Preferences/" + notesGroup + ".plist",
         binaryPlist(Value::dict({{"SharedNotebook", "Coast"}})));
  b.file("AppDomainGroup-" + notesGroup, "Shared/widget.json", toBytes("{\"title\":\"Tide tables\"}\n"));

  // The keychain list as a backup carries it: item classes, each a list of item dictionaries.
  auto item = [](std::string_view service, std::string_view account, std::string_view group) {
    return Value::dict({{"acct", account}, {"agrp", group}, {"svce", service},
                        {"v_Data", toBytes("sample secret of " + std::string(account))}});
  };
  b.file("KeychainDomain", "keychain-backup.plist",
         binaryPlist(Value::dict({
             {"cert", Value::array({})},
             {"genp", Value::array({item("FieldNotes sync", "alice@example.com", "ABCDE12345." + notes)})},
             {"inet", Value::array({item("tides.example.com", "alice", "ABCDE12345." + tides)})},
             {"keys", Value::array({})},
         })),
         0600);

  if (options.scaleBytes > 0) {
    Rng rng{options.seed};
    uint64_t total = 0;
    for (int n = 1000; total < options.scaleBytes; n++) {
      Bytes data = jpegImage(32, 32, static_cast<uint32_t>(rng.next()));
      // Camera files are large; the tail after the image's end marker is ignored by decoders.
      size_t want = 64 * 1024 + rng.next() % (4 * 1024 * 1024);
      while (data.size() < want) {
        uint64_t r = rng.next();
        for (int i = 0; i < 8 && data.size() < want; i++) data.push_back(static_cast<uint8_t>(r >> (i * 8)));
      }
      total += data.size();
      char name[64];
      std::snprintf(name, sizeof name, "Media/DCIM/100APPLE/IMG_%04d.JPG", n);
      b.file("CameraRollDomain", name, std::move(data));
    }
  }
  b.finish();
  return p;
}

}  // namespace tovrax::sampletree
