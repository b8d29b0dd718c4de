// The sample phone: a small, deterministic set of files as a device's backup holds them (backup
// domain + path relative to it), plus the app table the simulated installation service answers
// from. Tests, the device simulator's backup service and the sampletree tool all build the same
// phone, so a record written from it and the tree unpacked from it agree byte for byte.
//
// Databases are SQL scripts in sql/ (the app's own table definitions written out, with rows),
// embedded at build time and loaded with SQLite; binary content (photos, property lists) is made
// here in C++. A reader issue adds its database by adding a script and one `addDatabase` line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

struct sqlite3;

namespace tovrax::sampletree {

enum class FileKind { File, Folder, Link };

struct PhoneFile {
  std::string domain;        // "HomeDomain", "CameraRollDomain", "AppDomain-<bundle id>", ...
  std::string relativePath;  // inside the domain, no leading slash
  FileKind kind = FileKind::File;
  Bytes data;                // file content; a link's target as text
  uint32_t mode = 0644;      // permission bits only; the type comes from kind
  int64_t mtime = 0;         // seconds since 1970

  std::string_view linkTarget() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

struct PhoneApp {
  std::string bundleID;
  std::string displayName;
  std::string shortVersion;   // CFBundleShortVersionString
  std::string bundleVersion;  // CFBundleVersion
  std::string bundlePath;     // the .app folder on the device
  std::string container;      // the data container on the device
  std::map<std::string, std::string> groupContainers;  // group id -> shared container on the device
  Bytes applicationSINF;
  Bytes iTunesMetadata;       // binary property list
};

// Who the phone is: what lockdown and the record's property lists say.
struct PhoneIdentity {
  std::string udid;
  std::string deviceName;
  std::string productType;
  std::string productName;
  std::string productVersion;
  std::string buildVersion;
  std::string serialNumber;
};

struct Phone {
  PhoneIdentity identity;
  std::vector<PhoneFile> files;  // sorted by (domain, relativePath); every parent folder listed
  std::vector<PhoneApp> apps;    // sorted by bundle id

  const PhoneFile* find(std::string_view domain, std::string_view relativePath) const;
  const PhoneApp* app(std::string_view bundleID) const;
};

struct Options {
  uint64_t scaleBytes = 0;  // adds seeded camera-roll media until at least this many bytes
  uint32_t seed = 1;
  std::string udid;         // empty: kSampleUDID
};

// The UDID of the sample phone unless Options say otherwise, and the time every file carries.
inline constexpr std::string_view kSampleUDID = "00008101-000A1B2C3D4E5F60";
inline constexpr int64_t kSampleTime = 1767268800;  // 2026-01-01 12:00:00 UTC

Phone buildPhone(const Options& options = {});

// A uuid-shaped text (upper-case hex, 8-4-4-4-12) that depends only on name.
std::string sampleUUID(std::string_view name);

// A small HEIC picture made with libheif's HEVC encoder (a colour gradient differing with the
// seed); empty when this libheif has no such encoder.
Bytes heicImage(int width, int height, uint32_t seed);
// A small real JPEG.
Bytes jpegImage(int width, int height, uint32_t seed);
// A WAVE file of a short tone (16-bit mono, 8 kHz).
Bytes waveTone(int milliseconds);
// An attributed body as the messages database stores it: a typed stream holding the text.
Bytes attributedBody(std::string_view text);

// The embedded SQL script with that file name (without ".sql"); empty when there is none.
std::string_view sqlScript(std::string_view name);
// The SQLite file that running the script in a fresh database gives (the same bytes every time).
// A fill step, when given, then adds what SQL text cannot spell out (binary blobs built in C++).
Result<Bytes> databaseFromSQL(std::string_view script, const std::function<Status(sqlite3*)>& fill = {});

}  // namespace tovrax::sampletree
