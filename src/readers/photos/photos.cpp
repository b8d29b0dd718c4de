/*
 * Reads the photo assets of an extracted tree from its library database and answers their
 * thumbnails, motion clips and exported copies. Rows become PhotoAsset records, and for photos the
 * media folder is also probed for a clip beside the file whose codec the page can play. The bound
 * methods at the end refuse a bad root or path argument first, then build the media folder and
 * call the free functions. Containment is tested as a path under the media folder, while the
 * thumbnail and clip bytes sent to the page are read through a file opened against the tree's
 * root. No state is kept between calls, so clip names are looked up on disk again each time.
 */
#include "readers/photos/photos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/json.h"
#include "db/paths.h"
#include "db/sqlite.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "readers/frame.h"
#include "readers/photos/photo_library_names.h"
#include "readers/system.h"
#include "tables/chat.h"

namespace tovrax::readers::photos {
namespace fs = std::filesystem;

namespace {

// Tried in this order, so a .MOV wins over a .mp4 with the same stem.
constexpr std::string_view kClipExtensions[] = {".MOV", ".mov", ".mp4"};
constexpr int64_t kDeviceEpoch = 978307200;

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The unsigned char step matters: std::tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The existing regular file (not a folder) at a contained path below base, links resolved.
std::optional<fs::path> containedFile(const fs::path& base, std::string_view relative) {
  auto p = db::isPathInsideRoot(base, relative);
  if (!p) return std::nullopt;
  std::error_code ec;
  // Status follows links, so a link that leads to a folder is refused just like the folder itself.
  auto st = fs::status(*p, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  return p;
}

std::string dataURL(std::string_view type, ByteView bytes) {
  return "data:" + std::string(type) + ";base64," + base64Encode(bytes);
}

// Reads exactly n bytes at off; false on an error or a short read.
bool readAt(int fd, uint64_t off, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(off + got));
    // A read interrupted by a signal has moved nothing, so it is repeated from the same offset. A
    // result of 0 is the end of the file and counts as a short read.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads n bytes as a big-endian number: 00 00 01 00 gives 256. More than 8 bytes would push the
// leading ones out of the result.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Decides from the content, not the file name: bytes 4 to 7 must be "ftyp" and the brand that
// follows must begin with "qt". Anything else, including fewer than 12 bytes, is labelled MP4.
std::string_view videoMimeType(ByteView b) {
  if (b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0 && std::memcmp(b.data() + 8, "qt", 2) == 0)
    return kQuickTimeType;
  return kMP4Type;
}

std::string stemOf(std::string_view name) {
  std::string_view ext = exporter::fileExtension(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// Whether a directory + name pair stays inside the media folder.
bool staysInside(const fs::path& media, std::string_view directory, std::string_view filename) {
  return db::isPathInsideRoot(media, std::string(directory) + "/" + std::string(filename)).has_value();
}

}  // namespace

fs::path mediaFolder(const fs::path& root) {
  fs::path p = root;
  for (auto part : kMediaParts) p /= part;
  return p;
}

// A tree without the library database yields an empty list, not an error; other failures of the
// presence check are passed on.
Result<std::vector<PhotoAsset>> queryPhotoAssets(const fs::path& root) {
  fs::path media = mediaFolder(root);
  fs::path dbPath = media;
  for (auto part : kLibraryParts) dbPath /= part;
  if (auto st = databasePresent(dbPath); !st) {
    if (st.error().is(errNoDatabase)) return std::vector<PhotoAsset>{};
    return fail(std::move(st).error());
  }
  db::Database d = TRY(db::openSQLiteReadOnly(dbPath, root));
  bool full = true;
  auto st = d.prepare(kAssetsQuery);
  if (!st) {
    // SQLite words an absent column or table as "no such ...", the one kind of failure that leads
    // to the simpler query. Any other prepare error is final.
    if (st.error().text().find("no such") == std::string::npos) return fail(std::move(st).error());
    full = false;
    st = d.prepare(kAssetsFallbackQuery);
    if (!st) return fail(std::move(st).error());
  }
  std::vector<PhotoAsset> out;
  while (true) {
    bool more = TRY(st->step());
    if (!more) break;
    PhotoAsset a;
    a.ID = st->int64(0);
    a.Filename = st->text(1);
    a.Directory = st->text(2);
    a.Date = deviceTimeToUnix(st->real(3));
    a.Width = st->int64(4);
    a.Height = st->int64(5);
    a.Duration = st->real(6);
    a.Kind = st->int64(7);
    // The fallback query is not read for columns 8 and 9, so OriginalName stays empty and Size
    // stays 0 in that case.
    if (full) {
      a.OriginalName = st->text(8);
      a.Size = st->int64(9);
    }
    // Only photos are probed for a clip. LivePlayable can be true only when IsLive is, because an
    // empty clip name is never playable.
    if (a.Kind == 0) {
      std::string clip = photoFilePath(media, a.Directory, a.Filename);
      a.IsLive = !clip.empty();
      a.LivePlayable = livePhotoVideoPath(root, media, a.Directory, clip);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Swaps the photo's extension for each clip extension and returns the first that exists:
// IMG_1.HEIC tries IMG_1.MOV, IMG_1.mov, then IMG_1.mp4. The answer is a bare file name, which
// callers join to the directory again.
std::string photoFilePath(const fs::path& media, std::string_view directory, std::string_view filename) {
  if (directory.empty() || filename.empty()) return "";
  std::string stem = stemOf(filename);
  if (stem.empty()) return "";
  for (auto ext : kClipExtensions) {
    std::string candidate = stem + std::string(ext);
    // A file must not be reported as its own clip, as IMG_1.MOV otherwise would be.
    if (candidate == filename) continue;
    if (containedFile(media, std::string(directory) + "/" + candidate)) return candidate;
  }
  return "";
}

bool livePhotoVideoPath(const fs::path& root, const fs::path& media, std::string_view directory, std::string_view clip) {
  if (clip.empty()) return false;
  auto p = containedFile(media, std::string(directory) + "/" + std::string(clip));
  if (!p) return false;
  // Checked against the tree's root, not the media folder's: a media folder (or a folder above
  // it) linked out of the tree would pass a check against its own real path.
  return tables::videoCodecTags().contains(sniffVideoCodec(root, *p));
}

// Walks the top-level boxes of the movie by their headers, skipping the bodies, until it meets
// "moov", then searches that body for a codec tag. Media data stored before it is therefore never
// read. Any read error or malformed size gives "", which callers treat as not playable.
std::string sniffVideoCodec(const fs::path& root, const fs::path& path) {
  auto file = TreeFile::open(root, path);
  if (!file) return "";
  const int fd = file->fd();
  const uint64_t fileSize = file->size();
  uint64_t off = 0;
  while (true) {
    uint8_t h[16];
    if (!readAt(fd, off, h, 8)) return "";
    uint64_t size = be(h, 4), header = 8;
    // A size field of 1 means the real size is in the next 8 bytes, making the header 16 bytes
    // long; 0 means the box runs to the end of the file.
    if (size == 1) {
      if (!readAt(fd, off + 8, h + 8, 8)) return "";
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = fileSize - off;
    }
    // A box cannot be smaller than its own header. Without this, size - header below would wrap,
    // and a tiny size could make the walk crawl through the file.
    if (size < header) return "";
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      // The cap bounds the allocation whatever size the header claims. A tag that lies beyond the
      // searched part is not found.
      uint64_t body = std::min<uint64_t>(size - header, kCodecSearchLimit);
      Bytes content(body);
      if (body > 0 && !readAt(fd, off + header, content.data(), body)) return "";
      std::string_view text = asText(content);
      // The order of this list decides, not the position in the file: with both avc1 and hvc1
      // present the answer is avc1.
      for (std::string_view tag : {"avc1", "avc3", "hvc1", "hev1"})
        if (text.find(tag) != std::string_view::npos) return std::string(tag);
      return "";
    }
    // A size past the end (or one that would wrap the offset) ends the walk: no box lies there.
    if (size > fileSize || off > fileSize - size) return "";
    // Size is at least the header here, so each round moves forward. When off reaches the end of
    // the file, the next header read comes up short and the walk ends.
    off += size;
  }
}

std::string fileToDataURL(const fs::path& root, const fs::path& base, std::string_view relative) {
  std::string_view t = exporter::trimSpace(relative);
  if (t.empty()) return "";
  // The path is cleaned before the tests below, so they see its normalised form; an absolute path,
  // the base itself or one that starts with ".." is refused before the containment check.
  std::string clean = cleanPath(t);
  if (clean == "." || clean.starts_with("..") || clean.starts_with("/")) return "";
  auto p = db::isPathInsideRoot(base, clean);
  if (!p) return "";
  // Measured and read on the one descriptor opened as the tree's own file.
  auto file = TreeFile::open(root, *p);
  if (!file || file->size() == 0 || file->size() > kDataURLLimit) return "";
  // The limit is given to the read as well as tested against the size above.
  auto bytes = file->readAll(kDataURLLimit);
  if (!bytes || bytes->empty()) return "";
  return dataURL(videoMimeType(*bytes), *bytes);
}

namespace {

struct Picture {
  fs::path path;
  uint64_t size = 0;
};

// The largest *.JPG / *.jpg in the folder (the first listed on a tie).
std::optional<Picture> largestThumbnail(const fs::path& folder) {
  std::vector<std::string> upper, lower;
  std::error_code ec;
  // A folder that cannot be opened sets ec and the loop never runs, giving no thumbnail. An error
  // part way ends the listing with the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".JPG")) upper.push_back(name);
    else if (name.size() > 4 && name.ends_with(".jpg")) lower.push_back(name);
  }
  // Directory order is unspecified, so both groups are sorted and the .JPG names put first. That
  // makes ties repeatable: a.jpg and b.JPG of equal size give b.JPG.
  std::sort(upper.begin(), upper.end());
  std::sort(lower.begin(), lower.end());
  upper.insert(upper.end(), lower.begin(), lower.end());
  std::optional<fs::path> best;
  uint64_t bestSize = 0;
  for (const auto& name : upper) {
    std::error_code e;
    fs::path p = folder / name;
    if (!fs::is_regular_file(p, e) || e) continue;
    uint64_t size = fs::file_size(p, e);
    if (e) continue;
    // The test on best lets an empty file be chosen when it is the first candidate; the strict
    // comparison keeps the earlier name on a tie.
    if (!best || size > bestSize) {
      best = p;
      bestSize = size;
    }
  }
  if (!best) return std::nullopt;
  return Picture{*best, bestSize};
}

// A picture for the grid: its data URL, or, above the data-URL cap (one bridge string per tile),
// its path, which the page loads from the asset server's streamed local-file address. Either way
// only a regular file of the tree is answered: a link to another backup's file is not this one's.
app::ResultEnvelope pictureAnswer(const fs::path& root, const Picture& p, std::string_view type) {
  auto file = TreeFile::open(root, p.path);
  if (!file) return app::success("");
  // The size is taken from the opened file rather than from p.size. A picture of exactly the cap
  // still goes out as a data URL.
  if (file->size() > kDataURLLimit) return app::success(p.path.string());
  auto bytes = file->readAll(kDataURLLimit);
  if (!bytes) return app::success("");
  return app::success(dataURL(type, *bytes));
}

}  // namespace

std::optional<Bytes> findPhotoThumbnailFile(const fs::path& root, const fs::path& folder) {
  auto best = largestThumbnail(folder);
  // A spreadsheet picture is read whole: one above the cap is left out.
  if (!best || best->size > kDataURLLimit) return std::nullopt;
  auto bytes = readTreeFile(root, best->path, kDataURLLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Copies one asset at a time and carries on after a failure, so the answer is a success envelope
// even if some copies failed; the summary tells how many worked. A failed or empty folder choice
// ends the call before anything is copied.
app::ResultEnvelope exportPhotosToFolder(const fs::path& root, const std::vector<PhotoAsset>& assets) {
  auto chosen = exporter::chooseExportFolder("export_select_export_dir");
  if (!chosen) return app::TranslateError(chosen.error());
  if (chosen->empty()) return app::success();
  const fs::path dest = *chosen;
  const fs::path media = mediaFolder(root);
  // Shared by photos and clips over the whole run, so that names handed out earlier are known when
  // the next one is picked.
  exporter::TakenNames taken;
  int64_t copied = 0;
  std::string firstError;
  auto record = [&](const Error& e) {
    // Only the first failure is kept for the summary; later ones are dropped.
    if (firstError.empty()) firstError = e.text();
  };
  const std::string placeholder = app::Localize("export_unnamed_file");
  for (const auto& a : assets) {
    auto src = db::isPathInsideRoot(media, a.Directory + "/" + a.Filename);
    // An asset whose path leaves the media folder is skipped without an error, so Copied can be
    // below Total while Error is empty.
    if (!src) continue;
    std::string wanted = exporter::trimSpace(a.OriginalName).empty() ? a.Filename : a.OriginalName;
    std::string name = exporter::uniqueFileName(dest, exporter::cleanExportFileName(wanted, placeholder), taken);
    if (auto st = exporter::copyExportFile(root, *src, dest / name); !st) {
      record(st.error());
      continue;
    }
    // Counts assets, not files: a clip adds nothing, and a clip that fails leaves its photo
    // counted while its error is recorded.
    copied++;
    if (!a.IsLive) continue;
    std::string clip = photoFilePath(media, a.Directory, a.Filename);
    if (clip.empty()) continue;
    auto clipSrc = db::isPathInsideRoot(media, a.Directory + "/" + clip);
    if (!clipSrc) continue;
    // The clip takes the stem of the name the photo was actually given, so the pair stays
    // together: a photo written as Beach.HEIC with the clip IMG_1.MOV asks for Beach.MOV.
    std::string clipName = exporter::uniqueFileName(dest, stemOf(name) + std::string(exporter::fileExtension(clip)), taken);
    if (auto st = exporter::copyExportFile(root, *clipSrc, dest / clipName); !st) record(st.error());
  }
  Json summary = Json::object();
  summary["Copied"] = copied;
  summary["Total"] = static_cast<int64_t>(assets.size());
  summary["DestDir"] = dest.string();
  summary["Error"] = firstError;
  return app::success(std::move(summary));
}

app::ResultEnvelope PhotoReader::ReadUnbackPhotos(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return readerEnvelope(queryPhotoAssets(unbackPath));
}

app::ResultEnvelope PhotoReader::ReadUnbackPhotoThumbnail(const std::string& unbackPath, const std::string& directory,
                                                          const std::string& filename) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  if (auto refused = readers::refusePathArgument(directory)) return *refused;
  if (auto refused = readers::refusePathArgument(filename)) return *refused;
  fs::path media = mediaFolder(unbackPath);
  // The pair is checked on its own before it is put below the thumbnail folder, where a ".." in it
  // would be resolved from a deeper level.
  if (directory.empty() || filename.empty() || !staysInside(media, directory, filename)) return app::success("");
  // Thumbnails live in a folder named after the photo file, extension included, so filename is a
  // directory here.
  std::string rel = std::string(kThumbnailParts[0]) + "/" + std::string(kThumbnailParts[1]) + "/" +
                    std::string(kThumbnailVersion) + "/" + directory + "/" + filename;
  if (auto folder = db::isPathInsideRoot(media, rel)) {
    if (auto best = largestThumbnail(*folder)) return pictureAnswer(unbackPath, *best, kJPEGType);
  }
  // With no thumbnail, the photo file itself is used, but only as GIF, JPEG or PNG. Other types
  // answer an empty string.
  std::string ext = lowerCase(exporter::fileExtension(filename));
  std::string_view type = ext == ".gif" ? kGIFType : (ext == ".jpg" || ext == ".jpeg") ? kJPEGType : ext == ".png" ? kPNGType : "";
  if (type.empty()) return app::success("");
  auto file = containedFile(media, directory + "/" + filename);
  if (!file) return app::success("");
  std::error_code ec;
  uint64_t size = fs::file_size(*file, ec);
  if (ec) return app::success("");
  return pictureAnswer(unbackPath, Picture{*file, size}, type);
}

app::ResultEnvelope PhotoReader::ReadUnbackPhotoLiveMotion(const std::string& unbackPath, const std::string& directory,
                                                           const std::string& filename) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  if (auto refused = readers::refusePathArgument(directory)) return *refused;
  if (auto refused = readers::refusePathArgument(filename)) return *refused;
  fs::path media = mediaFolder(unbackPath);
  if (!staysInside(media, directory, filename)) return app::success("");
  std::string clip = photoFilePath(media, directory, filename);
  // Also covers the photo with no clip, since an empty clip name gives false.
  if (!livePhotoVideoPath(unbackPath, media, directory, clip)) return app::success("");
  return app::success(fileToDataURL(unbackPath, media, directory + "/" + clip));
}

// The asset list comes from the caller, so its directories and names are checked again for each
// asset during the export.
app::ResultEnvelope PhotoReader::ExportUnbackPhotos(const std::string& unbackPath, const nlohmann::ordered_json& assets) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto list = json::decode<std::vector<PhotoAsset>>(assets);
  if (!list) return app::TranslateError(list.error());
  return exportPhotosToFolder(unbackPath, *list);
}

}  // namespace tovrax::readers::photos
