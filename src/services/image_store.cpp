#include "services/image_store.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "services/image_store_protocol.h"

namespace tovrax {

namespace fs = std::filesystem;
namespace is = image_store;

namespace {

std::string envOr(std::string_view field, std::string_view env, std::string_view builtIn) {
  if (!field.empty()) return std::string(field);
  if (const char* v = std::getenv(std::string(env).c_str()); v && *v) return v;
  return std::string(builtIn);
}

std::string_view versionPart(std::string_view entry) {
  auto p = entry.find(" (");
  return p == std::string_view::npos ? entry : entry.substr(0, p);
}

// <0, 0, >0 as a is smaller, equal, greater.
int compareNumbers(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- completion records ----

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(ByteView b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string recordPath(const std::string& dest) { return dest + std::string(is::kCompleteRecordSuffix); }

std::optional<std::string> fileDigest(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  Sha256 h;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) h.update(ByteView(buf, n));
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return std::nullopt;
  return h.hex();
}

// True when dest holds exactly `size` bytes and matches what was recorded when it was completed.
bool recordedComplete(const std::string& dest, int64_t size) {
  std::error_code ec;
  auto st = fs::status(dest, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto have = fs::file_size(dest, ec);
  if (ec || static_cast<int64_t>(have) != size) return false;
  auto rec = readTextFile(recordPath(dest), 256);
  if (!rec) return false;
  std::string want = "size " + std::to_string(size) + " sha256 ";
  if (rec->rfind(want, 0) != 0) return false;
  std::string digest = rec->substr(want.size());
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  auto actual = fileDigest(dest);
  return actual && *actual == digest;
}


}  // namespace

ImageStoreOptions ImageStoreOptions::resolved() const {
  ImageStoreOptions o = *this;
  o.imageBaseUrl = envOr(imageBaseUrl, is::kEnvImageBaseUrl, is::kImageBaseUrl);
  o.signatureBaseUrl = envOr(signatureBaseUrl, is::kEnvSignatureBaseUrl, is::kSignatureBaseUrl);
  o.bundleBaseUrl = envOr(bundleBaseUrl, is::kEnvBundleBaseUrl, is::kBundleBaseUrl);
  o.archiveUrl = envOr(archiveUrl, is::kEnvArchiveUrl, is::kArchiveUrl);
  return o;
}

const std::vector<std::string_view>& supportedImageVersions() {
  static const std::vector<std::string_view> table = {
      "4.2",  "4.3",  "5.0",  "5.1",  "6.0",  "6.1",  "7.0",  "7.1",  "8.0",    "8.1",  "8.2",  "8.3",
      "8.4",  "9.0",  "9.1",  "9.2",  "9.3",  "10.0", "10.1", "10.2", "10.3",   "11.0", "11.1", "11.2",
      "11.3", "11.4", "12.0", "12.1", "12.2", "12.3", "12.4", "13.0", "13.1",   "13.2", "13.3", "13.4",
      "13.5", "13.7", "14.0", "14.1", "14.2", "14.4", "14.5", "14.6", "14.7",   "14.7.1", "14.8", "15.0",
      "15.1", "15.2", "15.3", "15.3.1", "15.4", "15.5", "15.6", "15.6.1", "15.7", "15.8", "16.0", "16.1",
      "16.2", "16.3", "16.4", "16.4.1", "16.5", "16.6", "16.7"};
  return table;
}

std::vector<int64_t> parseVersionNumbers(std::string_view version) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string part(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    char* end = nullptr;
    errno = 0;
    long long v = part.empty() ? 0 : std::strtoll(part.c_str(), &end, 10);
    bool numeric = !part.empty() && end && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(part[0]));
    out.push_back(numeric ? v : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<int> parseMajorVersion(std::string_view version) {
  std::string major(version.substr(0, version.find('.')));
  char* end = nullptr;
  errno = 0;
  long v = major.empty() ? 0 : std::strtol(major.c_str(), &end, 10);
  if (major.empty() || !end || *end != '\0' || errno != 0 || std::isspace(static_cast<unsigned char>(major[0])) ||
      v < INT32_MIN || v > INT32_MAX)
    return fail("parse major version of \"" + std::string(version) + "\": \"" + major + "\" is not a number");
  return static_cast<int>(v);
}

std::string selectSupportedVersion(std::string_view version) {
  auto want = parseVersionNumbers(version);
  std::string_view best;
  std::vector<int64_t> bestNumbers;
  for (std::string_view entry : supportedImageVersions()) {
    auto numbers = parseVersionNumbers(versionPart(entry));
    int c = compareNumbers(numbers, want);
    if (c == 0) return std::string(entry);
    if (c > 0) continue;
    if (best.empty() || compareNumbers(numbers, bestNumbers) > 0) {
      best = entry;
      bestNumbers = std::move(numbers);
    }
  }
  return std::string(best);
}

bool isNonEmptyFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

Result<std::string> imageCacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && x[0] == '/')
    return (fs::path(x) / is::kCacheAppFolder).string();
  if (const char* home = std::getenv("HOME"); home && *home)
    return (fs::path(home) / ".cache" / is::kCacheAppFolder).string();
  return fail(wrap("image cache folder", Error("neither $XDG_CACHE_HOME nor $HOME is defined")));
}

Status downloadFile(const std::string& dest, const std::string& address, const HttpClientOptions& http) {
  HttpRequest req;
  req.url = address;
  req.headers.push_back("Referer: " + std::string(is::kReferer));

  std::optional<AtomicFile> file;
  Sha256 digest;
  Status openError = ok();
  bool badStatus = false, reuse = false;
  HttpResponseHead head;
  HttpBodySink sink;
  sink.begin = [&](const HttpResponseHead& h) {
    head = h;
    if (h.status != 200) {
      badStatus = true;
      return false;
    }
    if (h.contentLength > 0 && recordedComplete(dest, h.contentLength)) {
      reuse = true;
      return false;
    }
    auto f = AtomicFile::create(dest, 0644);
    if (!f) {
      openError = fail(std::move(f).error());
      return false;
    }
    file.emplace(std::move(*f));
    return true;
  };
  uint64_t copied = 0;
  sink.data = [&](ByteView b) -> Status {
    digest.update(b);
    copied += b.size();
    return file->write(b);
  };
  auto t = httpPerform(http, req, sink);
  if (!t) {
    // Curl says how many bytes were missing; give the counts the way a short body reads everywhere.
    if (t.error().is(errUnexpectedEOF) && head.contentLength > 0 && file)
      return fail(wrap("download " + address + ": got " + std::to_string(copied) + " bytes, announced " +
                           std::to_string(head.contentLength),
                       std::move(t).error()));
    return fail(std::move(t).error());
  }
  if (!openError) return openError;
  if (badStatus) return fail("download " + address + ": " + (head.statusLine.empty() ? std::to_string(head.status) : head.statusLine));
  if (reuse) {
    log::debug("image store: file is complete, kept", {{"path", dest}});
    return ok();
  }
  if (!file) return fail("download " + address + ": no body");
  if (head.contentLength > 0 && static_cast<int64_t>(t->received) != head.contentLength)
    return fail("download " + address + ": got " + std::to_string(t->received) + " bytes, announced " +
                std::to_string(head.contentLength));
  // A compressed body ends with its encoding's own end marker (the client checked it and the wire
  // length); only a plain body that merely ran to the connection's end is in doubt.
  if (head.contentLength < 0 && !head.chunked && !head.http2 && head.decoded.empty())
    // Only the connection's end marked the end of the body: a cut transfer would look the same.
    return fail("download " + address + ": the body has no announced length and no end marker; "
                "cannot tell a complete download from a cut one");
  // Drop the old record first: a crash between the rename and the new record leaves no record.
  std::error_code ec;
  fs::remove(recordPath(dest), ec);
  TRY(file->commit());
  std::string record = "size " + std::to_string(t->received) + " sha256 " + digest.hex() + "\n";
  TRY_CTX("record complete download", writeFileAtomic(recordPath(dest), record, 0644));
  return ok();
}

Result<std::string> ensureDeveloperDiskImage(std::string_view version, const std::string& root,
                                             const ImageStoreOptions& options) {
  auto major = parseMajorVersion(version);
  if (!major) return fail(wrap("developer disk image for version " + std::string(version), std::move(major).error()));
  if (*major >= 17) return fail(errImageVersionTooNew);
  std::string entry = selectSupportedVersion(version);
  if (entry.empty())
    return fail(wrap("developer disk image for version " + std::string(version), Error(errImageVersionUnknown)));
  std::string v(versionPart(entry));
  ImageStoreOptions opts = options.resolved();
  std::string base = root;
  if (base.empty()) base = (fs::path(TRY(imageCacheDir())) / is::kDeveloperImageFolder).string();
  std::string folder = (fs::path(base) / v).string();
  TRY_CTX("create image folder " + folder, ensureDir(folder, 0755));
  std::string image = (fs::path(folder) / is::kImageFileName).string();
  std::string signature = image + std::string(is::kSignatureSuffix);
  TRY_CTX("download developer disk image " + v,
          downloadFile(image, opts.imageBaseUrl + v + "/" + std::string(is::kRemoteImageName), opts.http));
  TRY_CTX("download developer disk image signature " + v,
          downloadFile(signature, opts.signatureBaseUrl + v + "/" + std::string(is::kRemoteSignatureName), opts.http));
  if (!isNonEmptyFile(image) || !isNonEmptyFile(signature))
    return fail("developer disk image " + v + ": image or signature is empty after the download");
  return image;
}

Status downloadPersonalizedFiles(const std::string& target, const ImageStoreOptions& options) {
  ImageStoreOptions opts = options.resolved();
  TRY_CTX("create bundle folder " + target, ensureDir(target, 0755));
  for (std::string_view name : is::kBundleFiles) {
    auto st = downloadFile((fs::path(target) / name).string(), opts.bundleBaseUrl + std::string(name), opts.http);
    if (!st) {
      // The manifest marks a bundle as present; without the other files it must not stay.
      std::error_code ec;
      std::string marker = (fs::path(target) / is::kManifestFileName).string();
      fs::remove(marker, ec);
      fs::remove(recordPath(marker), ec);
      return fail(wrap("download bundle file " + std::string(name), std::move(st).error()));
    }
  }
  return ok();
}

Result<std::string> findImageFiles(const std::string& root) {
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    // Lexical order within each folder, a folder before its contents.
    std::function<std::optional<std::string>(const fs::path&)> walk = [&](const fs::path& dir) -> std::optional<std::string> {
      std::vector<fs::directory_entry> entries;
      std::error_code e;
      for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) entries.push_back(*it);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
      for (const auto& ent : entries) {
        std::error_code se;
        auto st = ent.symlink_status(se);
        if (se) continue;
        if (fs::is_directory(st)) {
          if (auto r = walk(ent.path())) return r;
        } else if (ent.path().filename() == is::kManifestFileName) {
          return dir.string();
        }
      }
      return std::nullopt;
    };
    if (auto found = walk(fs::path(root))) return *found;
  }
  return fail("no personalized image bundle (" + std::string(is::kManifestFileName) + ") under " + root);
}

Result<std::string> ensurePersonalizedImageBundle(const std::string& rootIn, const ImageStoreOptions& options) {
  ImageStoreOptions opts = options.resolved();
  std::string root = rootIn.empty() ? TRY(imageCacheDir()) : rootIn;
  if (auto found = findImageFiles(root)) return *found;
  TRY_CTX("create image folder " + root, ensureDir(root, 0755));
  std::string target = (fs::path(root) / is::kPersonalizedBundleFolder).string();
  auto first = downloadPersonalizedFiles(target, opts);
  if (first)
    if (auto found = findImageFiles(root)) return *found;
  std::string archive = (fs::path(root) / is::kArchiveFileName).string();
  auto dl = downloadFile(archive, opts.archiveUrl, opts.http);
  if (!dl) {
    if (!first)
      return fail(wrap("personalized image bundle: " + first.error().text() + "; archive", std::move(dl).error()));
    return fail(wrap("personalized image bundle: archive", std::move(dl).error()));
  }
  TRY_CTX("personalized image bundle", unzipArchive(archive, target));
  auto found = findImageFiles(root);
  if (!found) return fail(wrap("personalized image bundle", std::move(found).error()));
  return *found;
}

namespace {

// Unix permission bits of an entry, when the archive carries them (0 otherwise), and whether the
// entry is a symbolic link.
mode_t entryMode(zip_t* za, zip_uint64_t i, bool* isLink) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  *isLink = false;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return 0;
  mode_t m = static_cast<mode_t>(attr >> 16);
  *isLink = S_ISLNK(m);
  return m & 07777;
}

std::string zipError(zip_t* za) { return zip_strerror(za); }

}  // namespace

Status unzipArchive(const std::string& archive, const std::string& destIn) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(wrap("open archive " + archive, Error(text)));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  std::error_code ec;
  fs::path dest = fs::absolute(destIn, ec);
  if (ec) return fail(sysError("absolute path " + destIn, ec.value()));
  dest = dest.lexically_normal();
  if (dest.filename().empty()) dest = dest.parent_path();
  TRY_CTX("create " + dest.string(), ensureDir(dest, 0755));

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!rawName) return fail("archive " + archive + ": entry " + std::to_string(i) + ": " + zipError(za));
    std::string name = rawName;
    bool isDir = !name.empty() && name.back() == '/';
    // Cleaned under a leading "/", so ".." elements cannot climb above the top.
    std::string cleaned = fs::path("/" + name).lexically_normal().relative_path().string();
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    if (cleaned.empty()) {
      if (isDir) continue;
      return fail("archive entry \"" + name + "\" would leave " + dest.string());
    }
    // Refuses escapes through links that already exist under the destination.
    auto target = containedPath(dest, cleaned);
    if (!target) return fail(wrap("archive entry \"" + name + "\" would leave " + dest.string(), std::move(target).error()));
    bool isLink = false;
    mode_t mode = entryMode(za, static_cast<zip_uint64_t>(i), &isLink);
    if (isDir) {
      mode_t dm = mode ? ((mode & 0755) | 0700) : 0755;
      TRY(ensureDir(*target, dm));
      continue;
    }
    TRY(ensureDir(target->parent_path(), 0755));
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return fail("archive " + archive + ": open entry \"" + name + "\": " + zipError(za));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zfGuard(zf, zip_fclose);
    // A link is written as a regular file that holds the link's target text.
    mode_t fm = mode ? ((mode & 0755) | 0600) : 0644;
    auto out = AtomicFile::create(*target, fm);
    if (!out) return fail(std::move(out).error());
    uint8_t buf[65536];
    while (true) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) return fail("archive " + archive + ": read entry \"" + name + "\": " + zip_file_strerror(zf));
      if (n == 0) break;
      TRY(out->write(ByteView(buf, static_cast<size_t>(n))));
    }
    TRY(out->commit());
    (void)isLink;
  }
  return ok();
}

}  // namespace tovrax
