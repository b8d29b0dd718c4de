#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/health.h"

#include <jpeglib.h>
#include <libheif/heif.h>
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
#include "tests/fakes/sampletree/media.h"
#include "plist/plist.h"
#include "tests/fakes/sampletree/notestore.h"
#include "tests/fakes/sampletree/wechat.h"
#include "tests/fakes/sampletree/whatsapp.h"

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

}  // namespace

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

Bytes heicImage(int width, int height, uint32_t seed) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return {};
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_image* img = nullptr;
  Bytes out;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == heif_error_Ok &&
      heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img).code == heif_error_Ok &&
      heif_image_add_plane(img, heif_channel_interleaved, width, height, 8).code == heif_error_Ok) {
    int stride = 0;
    uint8_t* px = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        uint8_t* p = px + size_t(y) * stride + x * 3;
        p[0] = static_cast<uint8_t>(x * 255 / width);
        p[1] = static_cast<uint8_t>(seed * 53);
        p[2] = static_cast<uint8_t>(y * 255 / height);
      }
    heif_encoder_set_lossy_quality(enc, 60);
    if (heif_context_encode_image(ctx, img, enc, nullptr, nullptr).code == heif_error_Ok) {
      heif_writer w{};
      w.writer_api_version = 1;
      w.write = [](heif_context*, const void* data, size_t size, void* userdata) {
        auto* o = static_cast<Bytes*>(userdata);
        const auto* b = static_cast<const uint8_t*>(data);
        o->insert(o->end(), b, b + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
      };
      if (heif_context_write(ctx, &w, &out).code != heif_error_Ok) out.clear();
    }
  }
  if (img) heif_image_release(img);
  if (enc) heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

Bytes waveTone(int milliseconds) {
  const uint32_t rate = 8000, samples = rate * milliseconds / 1000, dataSize = samples * 2;
  Bytes b;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { b.push_back(static_cast<uint8_t>(v)); b.push_back(static_cast<uint8_t>(v >> 8)); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF"); u32(36 + dataSize); tag("WAVE");
  tag("fmt "); u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  tag("data"); u32(dataSize);
  for (uint32_t i = 0; i < samples; i++) {
    // A 500 Hz triangle wave: no floating point, the same bytes everywhere.
    int phase = static_cast<int>(i % 16);
    int v = (phase < 8 ? phase : 16 - phase) * 2000 - 8000;
    u16(static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  return b;
}

Bytes attributedBody(std::string_view text) {
  std::string s("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00"
                "\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+", 73);
  if (text.size() < 0x80) {
    s += static_cast<char>(text.size());
  } else {
    s += '\x81';
    s += static_cast<char>(text.size() & 0xff);
    s += static_cast<char>(text.size() >> 8);
  }
  s += text;
  s += std::string("\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x86\x86", 32);
  return toBytes(s);
}

namespace {

// The start of an MPEG-4 audio file (file-type box and an empty media-data box): enough for a
// copy to carry; no player needs to decode it.
Bytes m4aStub(std::string_view label) {
  std::string s("\0\0\0\x18" "ftypM4A \0\0\0\0M4A isom", 24);
  std::string mdat = "sample recording " + std::string(label);
  uint32_t n = static_cast<uint32_t>(8 + mdat.size());
  s += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + "mdat" + mdat;
  return toBytes(s);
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
  // The database of a script, or of a shared schema script followed by one of rows.
  void addDatabase(std::string domain, std::string rel, std::string_view scriptName, std::string_view schema = {}) {
    auto db = databaseFromSQL(schema.empty() ? std::string(sqlScript(scriptName))
                                             : std::string(sqlScript(schema)) + std::string(sqlScript(scriptName)));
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

// A keyed archive built by hand: objects refer to each other by UID, as the archiver writes them.
class Archive {
 public:
  Archive() { objects_.push_back(Value::string("$null")); }
  uint64_t add(ValuePtr v) {
    objects_.push_back(std::move(v));
    return objects_.size() - 1;
  }
  uint64_t text(std::string_view s) { return add(Value::string(std::string(s))); }
  uint64_t klass(std::string_view name) {
    return add(Value::dict({{"$classname", name}, {"$classes", Value::array({name, "NSObject"})}}));
  }
  // An archived dictionary of texts to objects.
  uint64_t dictionary(const std::vector<std::pair<std::string, uint64_t>>& entries) {
    std::vector<ValuePtr> keys, values;
    for (const auto& [k, v] : entries) {
      keys.push_back(Value::uid(text(k)));
      values.push_back(Value::uid(v));
    }
    uint64_t cls = klass("NSDictionary");
    return add(Value::dict({{"$class", plist::PlistUID{cls}}, {"NS.keys", Value::array(std::move(keys))},
                            {"NS.objects", Value::array(std::move(values))}}));
  }
  // An object of a class with plain members.
  uint64_t object(std::string_view cls, std::vector<std::pair<std::string, ValuePtr>> members) {
    std::vector<std::string> keys{"$class"};
    std::vector<ValuePtr> values{Value::uid(klass(cls))};
    for (auto& [k, v] : members) {
      keys.push_back(k);
      values.push_back(std::move(v));
    }
    return add(Value::dict(std::move(keys), std::move(values)));
  }
  Bytes bytes(uint64_t root) const {
    return binaryPlist(Value::dict({{"$archiver", "NSKeyedArchiver"}, {"$objects", Value::array(objects_)},
                                    {"$top", Value::dict({{"root", plist::PlistUID{root}}})}, {"$version", 100000}}));
  }

 private:
  std::vector<ValuePtr> objects_;
};

std::string hexLiteral(ByteView b) { return "X'" + toHex(b) + "'"; }

// The rich link of the sample's link message: title, summary, the URL, and its icon and picture
// stored as the message's attachments 0 and 1.
Bytes richLinkPayload() {
  Archive a;
  uint64_t url = a.object("NSURL", {{"NS.base", Value::uid(0)}, {"NS.relative", Value::uid(a.text("https://www.example.com/trails"))}});
  uint64_t icon = a.object("LPImage", {{"richLinkImageAttachmentSubstituteIndex", Value::integer(0)}});
  uint64_t image = a.object("LPImage", {{"richLinkImageAttachmentSubstituteIndex", Value::integer(1)}});
  uint64_t meta = a.object("LPLinkMetadata", {{"originalURL", Value::uid(url)}, {"URL", Value::uid(url)},
                                              {"title", Value::uid(a.text("Coastal Trails of the Pacific"))},
                                              {"summary", Value::uid(a.text("Routes, tides and parking"))},
                                              {"icon", Value::uid(icon)}, {"image", Value::uid(image)}});
  uint64_t no = a.add(Value::boolean(false));
  return a.bytes(a.dictionary({{"richLinkMetadata", meta}, {"richLinkIsPlaceholder", no}}));
}

// A plug-in message's payload: no link, a caption in its user info.
Bytes pluginPayload() {
  Archive a;
  uint64_t info = a.dictionary({{"caption", a.text("Shared a location")}});
  return a.bytes(a.dictionary({{"userInfo", info}}));
}

std::string smsDatabaseScript() {
  static const std::pair<int, std::string_view> texts[] = {
      {1, "Are we still on for Saturday?"},
      {2, "Yes! Meet at the trailhead at 9 <sharp>"},
      {3, "\xEF\xBF\xBC"},
      {4, "Here is the trail map. The loop is about eleven kilometres long; bring water, a hat and good shoes, "
          "the last climb before the lookout is steep."},
      {5, "\xEF\xBF\xBC"},
      {6, "https://www.example.com/trails"},
      {7, "Who brings the stove?"},
      {8, "\xEF\xBF\xBC"},
  };
  std::string sql(sqlScript("sms"));
  for (const auto& [id, text] : texts)
    sql += "UPDATE message SET attributedBody = " + hexLiteral(attributedBody(text)) + " WHERE ROWID = " +
           std::to_string(id) + ";\n";
  sql += "UPDATE message SET payload_data = " + hexLiteral(richLinkPayload()) + " WHERE ROWID = 6;\n";
  sql += "UPDATE message SET payload_data = " + hexLiteral(pluginPayload()) + " WHERE ROWID = 8;\n";
  return sql;
}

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

// The photo library, its media and thumbnails, the home-screen layout, the installed-app list and a
// HEIC wallpaper.
void addPhotosAndHomeScreen(Builder& b) {
  const std::string dcim = "Media/DCIM/100APPLE/", thumbs = "Media/PhotoData/Thumbnails/V2/DCIM/100APPLE/";
  b.addDatabase("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "photos");
  b.file("CameraRollDomain", dcim + "IMG_0001.HEIC", heicImage(64, 48, 21));
  b.file("CameraRollDomain", dcim + "IMG_0001.MOV", bmffMovie("qt  ", "hvc1"));
  b.file("CameraRollDomain", dcim + "IMG_0003.MP4", bmffMovie("isom", "avc1"));
  b.file("CameraRollDomain", thumbs + "IMG_0001.HEIC/5003.JPG", jpegImage(16, 12, 3));
  b.file("CameraRollDomain", thumbs + "IMG_0001.HEIC/5005.JPG", jpegImage(64, 48, 4));
  b.file("CameraRollDomain", thumbs + "IMG_0002.JPG/5005.JPG", jpegImage(48, 64, 5));
  b.file("CameraRollDomain", thumbs + "IMG_0003.MP4/5005.JPG", jpegImage(32, 32, 6));

  auto widget = [](std::string_view app, std::string_view kind) {
    return Value::dict({{"containerBundleIdentifier", app}, {"widgetIdentifier", kind}, {"gridSize", "medium"},
                        {"uniqueIdentifier", sampleUUID(kind)}});
  };
  auto folder = Value::dict({
      {"displayName", "Utilities"},
      {"listType", "folder"},
      {"iconLists", Value::array({Value::array({"com.apple.calculator", "com.apple.compass", "com.apple.measure"}),
                                  Value::array({"com.apple.VoiceMemos"})})},
  });
  auto stack = Value::dict({
      {"iconType", "custom"},
      {"elementType", "widget"},
      {"gridSize", "medium"},
      {"uniqueIdentifier", sampleUUID("stack")},
      {"elements", Value::array({widget("com.apple.weather", "com.apple.weather.widget"),
                                 widget("com.apple.mobilecal", "com.apple.mobilecal.widget")})},
  });
  auto webclip = Value::dict({{"iconType", "webClip"}, {"webClipIdentifier", sampleUUID("webclip")},
                              {"displayName", "Tide Times"}});
  b.file("HomeDomain", "Library/SpringBoard/IconState.plist",
         binaryPlist(Value::dict({
             {"buttonBar", Value::array({"com.apple.mobilephone", "com.apple.mobilesafari", "com.apple.MobileSMS",
                                         "com.apple.Music"})},
             {"iconLists", Value::array({
                               Value::array({stack, "com.apple.mobileslideshow", "com.apple.camera", folder,
                                             "com.apple.Preferences"}),
                               Value::array({"com.example.fieldnotes", "com.example.tidepool", webclip}),
                           })},
         })));
  auto app = [](std::string_view name, std::string_view version, std::string_view type) {
    return Value::dict({{"CFBundleDisplayName", name}, {"CFBundleShortVersionString", version}, {"ApplicationType", type}});
  };
  b.file("HomeDomain", "Library/Caches/com.apple.mobile.installation.plist",
         binaryPlist(Value::dict({
             {"com.example.fieldnotes", app("FieldNotes", "2.4", "User")},
             {"com.example.tidepool", app("Tidepool", "1.0.3", "User")},
             {"com.apple.mobilesafari", app("Safari", "17.5", "System")},
         })));
  b.file("AppDomainGroup-group.com.apple.PosterBoard", "Library/Application Support/PosterBoard/home/wallpaper.HEIC",
         heicImage(96, 64, 22));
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

Result<Bytes> databaseFromSQL(std::string_view script, const std::function<Status(sqlite3*)>& fill) {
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
  // Read back whole and thrown away: syncing its transactions only makes a loaded disk wait.
  std::string sql = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;\n" + std::string(script);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : "";
  sqlite3_free(msg);
  if (rc == SQLITE_OK && fill) {
    if (auto st = fill(db); !st) {
      rc = SQLITE_ERROR;
      why = st.error().text();
    }
  }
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

  // Messages: the database and its attachments (the HEIC only where libheif can encode one).
  {
    auto db = databaseFromSQL(smsDatabaseScript());
    if (!db) {
      std::fprintf(stderr, "sample messages database: %s\n", db.error().text().c_str());
      std::abort();
    }
    b.file("HomeDomain", "Library/SMS/sms.db", std::move(*db));
    const std::string att = "Library/SMS/Attachments/";
    b.file("MediaDomain", att + "1a/10/B0000001-0000-4000-8000-000000000001/IMG_0101.JPG", jpegImage(96, 64, 11));
    if (Bytes heic = heicImage(64, 48, 12); !heic.empty())
      b.file("MediaDomain", att + "2b/11/B0000001-0000-4000-8000-000000000002/IMG_0102.HEIC", std::move(heic));
    b.file("MediaDomain", att + "3c/12/B0000001-0000-4000-8000-000000000003/Audio Message.caf", waveTone(600));
    b.file("MediaDomain",
           att + "4d/13/B0000001-0000-4000-8000-000000000004/B0000001-0000-4000-8000-000000000004.pluginPayloadAttachment",
           jpegImage(32, 32, 13));
    b.file("MediaDomain",
           att + "5e/14/B0000001-0000-4000-8000-000000000005/B0000001-0000-4000-8000-000000000005.pluginPayloadAttachment",
           jpegImage(120, 80, 14));
  }

  // The system notes: the current store in its group container with a picture (and the preview the
  // app made of it) and a PDF, and the older database of earlier systems.
  {
    const std::string group = "AppDomainGroup-group.com.apple.notes";
    auto store = noteStoreDatabase();
    if (!store) {
      std::fprintf(stderr, "sample notes database: %s\n", store.error().text().c_str());
      std::abort();
    }
    b.file(group, "NoteStore.sqlite", std::move(*store));
    const std::string account = "Accounts/" + std::string(kSampleNotesAccount);
    b.file(group, account + "/Media/" + std::string(kSamplePictureMedia) + "/1_4C2B/IMG_0421.jpeg", jpegImage(96, 64, 7));
    b.file(group, account + "/Previews/" + std::string(kSamplePictureID) + "-1-96x64-0.jpeg", jpegImage(48, 32, 7));
    b.file(group, account + "/Media/" + std::string(kSamplePdfMedia) + "/Manual.pdf",
           toBytes("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"));
    b.addDatabase("HomeDomain", "Library/Notes/notes.sqlite", "legacy_notes");
  }

  // The keychain list as a backup carries it: item classes, each a list of item dictionaries, with
  // the accessibility ("pdmn") an item was stored with.
  auto item = [](std::string_view service, std::string_view account, std::string_view group, std::string_view pdmn) {
    return Value::dict({{"acct", account}, {"agrp", group}, {"pdmn", pdmn}, {"svce", service},
                        {"v_Data", toBytes("sample secret of " + std::string(account))}});
  };
  // A password the browser saved for a website.
  auto webLogin = Value::dict({{"acct", "alice@example.com"}, {"agrp", "com.apple.cfnetwork"}, {"pdmn", "ak"},
                               {"ptcl", "htps"}, {"srvr", "www.example.com"},
                               {"v_Data", toBytes("correct horse battery staple")}});
  // A certificate and a private key: DER bytes, shown as their kind.
  Bytes der{0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc3, 0x5e};
  auto cert = Value::dict({{"agrp", "ABCDE12345." + notes}, {"labl", "FieldNotes Sync CA"}, {"pdmn", "dku"}, {"v_Data", der}});
  auto key = Value::dict({{"agrp", "ABCDE12345." + notes}, {"labl", "FieldNotes signing key"}, {"pdmn", "cku"},
                          {"v_Data", Bytes{0x04, 0x8a, 0x11, 0x00, 0xfe, 0x7f}}});
  b.file("KeychainDomain", "keychain-backup.plist",
         binaryPlist(Value::dict({
             {"cert", Value::array({cert})},
             {"genp", Value::array({item("FieldNotes sync", "alice@example.com", "ABCDE12345." + notes, "ck")})},
             {"inet", Value::array({item("tides.example.com", "alice", "ABCDE12345." + tides, "aku"), webLogin})},
             {"keys", Value::array({key})},
         })),
         0600);
  b.addDatabase("HomeDomain", "Library/Accounts/Accounts3.sqlite", "Accounts3");

  // System data of the phone's own apps, each database in the device's layout.
  b.addDatabase("HomeDomain", "Library/TCC/TCC.db", "TCC");
  b.addDatabase("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata", "CallHistory");
  b.addDatabase("HomeDomain", "Library/Safari/Bookmarks.db", "SafariBookmarks");
  b.addDatabase("HomeDomain", "Library/Safari/History.db", "SafariHistory");
  b.addDatabase("HomeDomain", "Library/Safari/SafariTabs.db", "SafariTabs");
  b.addDatabase("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", "AddressBook");
  b.addDatabase("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb", "AddressBookImages");
  b.addDatabase("HomeDomain", "Library/Calendar/Calendar.sqlitedb", "Calendar");
  const std::string reminders = "AppDomainGroup-group.com.apple.reminders";
  b.addDatabase(reminders, "Container_v1/Stores/Data-" + sampleUUID("reminders:local") + ".sqlite", "Reminders", "RemindersStore");
  b.addDatabase(reminders, "Container_v1/Stores/Data-" + sampleUUID("reminders:family") + ".sqlite", "RemindersFamily", "RemindersStore");
  // Health: steps from the phone and the watch over the same minutes, heart rate, sleep nights and
  // a nap, two electrocardiograms; the companion orders the sources.
  {
    auto db = databaseFromSQL(healthSecureScript());
    if (!db) {
      std::fprintf(stderr, "sample health database: %s\n", db.error().text().c_str());
      std::abort();
    }
    b.file("HealthDomain", "Health/healthdb_secure.sqlite", std::move(*db));
  }
  b.addDatabase("HealthDomain", "Health/healthdb.sqlite", "healthdb");
  const std::string memos = "AppDomainGroup-group.com.apple.VoiceMemos.shared";
  b.addDatabase(memos, "Recordings/CloudRecordings.db", "CloudRecordings");
  b.file(memos, "Recordings/20260101 110000-ABCD0001.wav", waveTone(1000));
  b.file(memos, "Recordings/Morning walk.m4a", m4aStub("morning"));
  b.file(memos, "Recordings/20251231 090000-ABCD0003.m4a", m4aStub("note"));
  for (auto& f : wechat::weChatFiles()) p.files.push_back(std::move(f));
  for (auto& f : whatsapp::whatsAppFiles()) p.files.push_back(std::move(f));

  addPhotosAndHomeScreen(b);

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
