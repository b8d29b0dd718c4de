#include "backup/record_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "backup/backup_protocol.h"
#include "backup/contents_protocol.h"
#include "backup/leftovers.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "plist/plist.h"
#include "tables/backup.h"

namespace tovrax::backup {
namespace fs = std::filesystem;

namespace {
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Characters no file name on the host's systems may hold.
constexpr std::string_view kBadNameChars = "<>:\"/\\|?*";
}  // namespace

std::string trimText(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string cutUnbackSuffix(std::string_view p) {
  if (endsWith(p, kUnbackSuffix)) p.remove_suffix(kUnbackSuffix.size());
  return std::string(p);
}

fs::path manifestDBPath(std::string_view recordPath) { return fs::path(cutUnbackSuffix(recordPath)) / proto::kManifestDb; }
fs::path manifestPlistPath(std::string_view recordPath) {
  return fs::path(cutUnbackSuffix(recordPath)) / proto::kManifestPlist;
}

Result<bool> isRecordEncrypted(std::string_view recordPath) {
  auto bytes = readFile(manifestPlistPath(recordPath), size_t{64} << 20);
  if (!bytes) return fail(wrap("read the record's manifest list", std::move(bytes).error()));
  auto tree = plist::DecodePlistTree(*bytes);
  if (!tree) return fail(wrap("decode the record's manifest list", std::move(tree).error()));
  if (!*tree || !(*tree)->isDict()) return fail("decode the record's manifest list: not a dictionary");
  plist::ValuePtr v = (*tree)->get(proto::kManifestIsEncrypted);
  return v && v->boolValue();
}

Result<db::Database> openManifestDB(std::string_view recordPath) {
  fs::path p = manifestDBPath(recordPath);
  std::error_code ec;
  if (!fs::exists(p, ec)) return fail(sysError("open manifest database " + p.string(), ec ? ec.value() : ENOENT));
  return db::Database::openForReading(p, kManifestBusyWait);
}

bool hasRecordMarker(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / proto::kInfoPlist, ec);
}

Result<fs::path> checkRecordPath(const fs::path& backupRoot, std::string_view recordPath) {
  std::string cut = trimText(cutUnbackSuffix(recordPath));
  if (cut.empty() || backupRoot.empty()) return fail(errNotARecord);
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(backupRoot, ec), ec);
  if (ec) return fail(errNotARecord);
  fs::path rec = fs::path(cut);
  if (!rec.is_absolute()) return fail(errNotARecord);
  // Lexically first: ".." and "." never name a record.
  for (const auto& part : rec)
    if (part == ".." || part == ".") return fail(errNotARecord);
  fs::path real = fs::canonical(rec, ec);
  if (ec || !fs::is_directory(real, ec)) return fail(errNotARecord);
  // The record and its device folder must be real folders, not links leading elsewhere.
  if (fs::is_symlink(rec, ec) || fs::is_symlink(rec.parent_path(), ec)) return fail(errNotARecord);
  if (real.parent_path().parent_path() != root) return fail(errNotARecord);
  std::string name = real.filename().string();
  if (endsWith(name, kUnbackSuffix) || isOperationFolderName(name)) return fail(errNotARecord);
  if (!hasRecordMarker(real)) return fail(errNotARecord);
  return real;
}

bool domainPrefixOf(std::string_view d) {
  return startsWith(d, svc::kAppDomainPrefix) || startsWith(d, svc::kAppGroupDomainPrefix) ||
         startsWith(d, svc::kAppPluginDomainPrefix);
}

std::string domainAppID(std::string_view d) {
  std::string_view rest;
  if (startsWith(d, svc::kAppDomainPrefix)) rest = d.substr(svc::kAppDomainPrefix.size());
  else if (startsWith(d, svc::kAppGroupDomainPrefix)) rest = d.substr(svc::kAppGroupDomainPrefix.size());
  else if (startsWith(d, svc::kAppPluginDomainPrefix)) rest = d.substr(svc::kAppPluginDomainPrefix.size());
  else return "";
  if (endsWith(rest, svc::kAppDomainTrailer)) rest.remove_suffix(svc::kAppDomainTrailer.size());
  if (endsWith(rest, svc::kAppDomainLibrary)) rest.remove_suffix(svc::kAppDomainLibrary.size());
  return trimText(rest);
}

namespace {

// rest is id, or id followed by a dot and more.
bool isIdOrBelow(std::string_view rest, std::string_view id) {
  return startsWith(rest, id) && (rest.size() == id.size() || rest[id.size()] == '.');
}

// id occurs in text as a whole identifier: at the start or after a dot, and at the end or before one.
bool containsWholeId(std::string_view text, std::string_view id) {
  for (size_t at = text.find(id); at != std::string_view::npos; at = text.find(id, at + 1)) {
    bool startOk = at == 0 || text[at - 1] == '.';
    size_t end = at + id.size();
    bool endOk = end == text.size() || text[end] == '.';
    if (startOk && endOk) return true;
  }
  return false;
}

}  // namespace

bool domainMatchesSelection(std::string_view d, const std::set<std::string>& keptApps) {
  if (!domainPrefixOf(d)) return false;
  for (const auto& id : keptApps) {
    if (id.empty()) continue;
    if (d == std::string(svc::kAppDomainPrefix) + id) return true;
    if (startsWith(d, svc::kAppGroupDomainPrefix) && containsWholeId(d.substr(svc::kAppGroupDomainPrefix.size()), id))
      return true;
    if (startsWith(d, svc::kAppPluginDomainPrefix) && isIdOrBelow(d.substr(svc::kAppPluginDomainPrefix.size()), id))
      return true;
  }
  return false;
}

bool domainOfAppFolder(std::string_view d, std::string_view appID) {
  if (appID.empty()) return false;
  if (startsWith(d, svc::kAppDomainPrefix)) return d.substr(svc::kAppDomainPrefix.size()) == appID;
  if (startsWith(d, svc::kAppGroupDomainPrefix)) return isIdOrBelow(d.substr(svc::kAppGroupDomainPrefix.size()), appID);
  if (startsWith(d, svc::kAppPluginDomainPrefix)) return isIdOrBelow(d.substr(svc::kAppPluginDomainPrefix.size()), appID);
  return false;
}

std::pair<std::string, bool> sysDataKey(std::string_view item) {
  if (!startsWith(item, kSysDataPrefix)) return {"", false};
  return {trimText(item.substr(kSysDataPrefix.size())), true};
}

std::pair<std::set<std::string>, std::set<std::string>> normalizeKeepIDs(const std::vector<std::string>& items) {
  std::set<std::string> apps, cats;
  for (const auto& raw : items) {
    std::string item = trimText(raw);
    if (item.empty()) continue;
    auto [key, isSys] = sysDataKey(item);
    if (isSys) {
      if (tables::isSysDataKey(key)) cats.insert(key);
      continue;
    }
    apps.insert(item);
  }
  return {apps, cats};
}

std::optional<fs::path> recordFilePath(std::string_view recordPath, std::string_view id) {
  if (id.size() < 2 || !std::all_of(id.begin(), id.end(), isHexDigit)) return std::nullopt;
  return fs::path(cutUnbackSuffix(recordPath)) / std::string(id.substr(0, 2)) / std::string(id);
}

bool recordFileExists(std::string_view recordPath, std::string_view id) {
  auto p = recordFilePath(recordPath, id);
  std::error_code ec;
  return p && fs::exists(*p, ec);
}

namespace {

// The stored file's folder, opened from the record without following a link anywhere in the last
// two steps; -1 with errno set when it cannot be.
int openStoredFolder(std::string_view recordPath, std::string_view id) {
  int record = ::open(std::string(cutUnbackSuffix(recordPath)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (record < 0) return -1;
  int folder = ::openat(record, std::string(id.substr(0, 2)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int saved = errno;
  ::close(record);
  errno = saved;
  return folder;
}

StoredFile kindAt(int folder, const std::string& name) {
  struct stat s {};
  if (::fstatat(folder, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? StoredFile::missing : StoredFile::refused;
  return S_ISREG(s.st_mode) ? StoredFile::regular : StoredFile::refused;
}

template <class Fn>
StoredFile atStoredFile(std::string_view recordPath, std::string_view id, Fn&& fn) {
  if (!recordFilePath(recordPath, id)) return StoredFile::missing;  // names no stored file
  int folder = openStoredFolder(recordPath, id);
  if (folder < 0) return errno == ENOENT ? StoredFile::missing : StoredFile::refused;
  StoredFile kind = fn(folder, std::string(id));
  ::close(folder);
  return kind;
}

}  // namespace

StoredFile storedFileKind(std::string_view recordPath, std::string_view id) {
  return atStoredFile(recordPath, id, kindAt);
}

StoredFile removeStoredFile(std::string_view recordPath, std::string_view id) {
  return atStoredFile(recordPath, id, [](int folder, const std::string& name) {
    StoredFile kind = kindAt(folder, name);
    if (kind != StoredFile::regular) return kind;
    if (::unlinkat(folder, name.c_str(), 0) == 0) return StoredFile::regular;
    return errno == ENOENT ? StoredFile::missing : StoredFile::refused;
  });
}

Result<size_t> removeUnlistedStoredFiles(std::string_view recordPath, db::Database& manifest) {
  std::unordered_set<std::string> named;
  auto q = TRY(manifest.prepare(rc::kQueryFileIDs));
  for (;;) {
    auto more = q.step();
    if (!more) return fail(wrap("read the manifest's file ids", std::move(more).error()));
    if (!*more) break;
    named.insert(lowerAscii(q.text(0)));
  }
  constexpr size_t kStoredNameLength = 40;  // a SHA-1 in hex
  fs::path record = cutUnbackSuffix(recordPath);
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator dirs(record, ec), end; !ec && dirs != end; dirs.increment(ec)) {
    std::string folder = dirs->path().filename().string();
    std::error_code e2;
    if (folder.size() != 2 || !std::all_of(folder.begin(), folder.end(), isHexDigit) || dirs->is_symlink(e2) ||
        !dirs->is_directory(e2))
      continue;
    for (fs::directory_iterator files(dirs->path(), e2); !e2 && files != end; files.increment(e2)) {
      std::string name = lowerAscii(files->path().filename().string());
      std::error_code e3;
      if (name.size() != kStoredNameLength || !std::all_of(name.begin(), name.end(), isHexDigit) ||
          name.compare(0, 2, lowerAscii(folder)) != 0 || files->is_symlink(e3) || !files->is_regular_file(e3))
        continue;
      if (named.count(name)) continue;
      if (removeStoredFile(record.string(), files->path().filename().string()) == StoredFile::regular) ++removed;
    }
  }
  if (ec) return fail(sysError("list " + record.string(), ec.value()));
  return removed;
}

std::string sanitizePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out += (c < 0x20 || kBadNameChars.find(char(c)) != std::string_view::npos) ? '_' : char(c);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "_" : out;
}

std::string sanitizeRelativePath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) out += sanitizePathSegment(seg);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::pair<std::string, bool> appFileTargetPath(std::string_view domain, std::string_view relativePath) {
  std::string rel = sanitizeRelativePath(relativePath);
  auto under = [&](std::string_view base) { return rel.empty() ? std::string(base) : std::string(base) + "/" + rel; };
  if (domainPrefixOf(domain)) {
    std::string id = domainAppID(domain);
    if (id.empty()) return {"", false};
    return {under(std::string(svc::kAppsFolder) + "/" + sanitizePathSegment(id)), true};
  }
  for (auto d : svc::kHomeDomains)
    if (domain == d) return {under(svc::kHomeFolder), true};
  if (domain == svc::kLibraryDomain) return {under(svc::kLibraryFolder), true};
  if (domain == svc::kSystemDomain)
    return {under(std::string(svc::kSystemFolderParent) + "/" + std::string(svc::kSystemFolder)), true};
  return {"", false};
}

Result<fs::path> appFileTreePath(const fs::path& tree, std::string_view domain, std::string_view relativePath) {
  auto [rel, ok] = appFileTargetPath(domain, relativePath);
  if (!ok) return fail("no place in the extracted tree for domain " + std::string(domain));
  return containedPath(tree, rel);
}

Status copyFileContents(const fs::path& src, const fs::path& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("open " + src.string(), errno));
  struct InFd {
    int fd;
    ~InFd() { ::close(fd); }
  } inFd{in};
  // A new file beside the target, renamed over it: the target may be a hard link to a stored file
  // of a record, which writing through it would change.
  auto out = AtomicFile::create(dst, mode & 0777, AtomicFile::Sync::RenameOnly);
  if (!out) return fail(wrap("create " + dst.string(), std::move(out).error()));
  Bytes buf(size_t{1} << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + src.string(), errno));
    }
    TRY(out->write(ByteView(buf.data(), size_t(n))));
  }
  return out->commit();
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Links src at a free name beside dst and renames it over dst, so dst's old file is replaced,
// never changed. False (with errno set) when the volume refuses the link.
Result<bool> replaceByLink(const fs::path& src, const fs::path& dst) {
  static std::atomic<uint64_t> sequence{0};
  std::string base = dst.filename().string().substr(0, 128);
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = dst.parent_path() / ("." + base + ".link-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(sequence.fetch_add(1)));
    if (::link(src.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(temp.c_str(), dst.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return fail(sysError("replace " + dst.string(), e));
    }
    return true;
  }
  return fail(sysError("link " + src.string() + " beside " + dst.string(), EEXIST));
}

}  // namespace

Status copyFileIfExists(const fs::path& src, const fs::path& dst) {
  struct stat s {}, d {};
  if (::stat(src.c_str(), &s) != 0) {
    if (errno == ENOENT) return fail(Error("copy " + src.string() + ": " + errnoText(ENOENT), errFileNotFound));
    return fail(sysError("stat " + src.string(), errno));
  }
  bool exists = ::lstat(dst.c_str(), &d) == 0;
  if (!exists && errno != ENOENT) return fail(sysError("stat " + dst.string(), errno));
  if (exists && sameFile(d, s)) return ok();
  if (exists && S_ISDIR(d.st_mode)) return fail(sysError("replace " + dst.string(), EISDIR));
  if (!exists) {
    if (::link(src.c_str(), dst.c_str()) == 0) return ok();
    if (errno == EEXIST) {
      // Placed by someone else in the meantime: replaced like any other existing file below.
      if (::lstat(dst.c_str(), &d) == 0 && sameFile(d, s)) return ok();
    } else if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
      return fail(sysError("link " + src.string() + " to " + dst.string(), errno));
    }
  }
  auto linked = replaceByLink(src, dst);
  if (!linked) return fail(std::move(linked).error());
  if (*linked) return ok();
  return copyFileContents(src, dst, s.st_mode & 0777);
}

void removeEmptyDirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) dirs.push_back(it->path());
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    std::error_code e3;
    if (fs::is_empty(*it, e3) && !e3) fs::remove(*it, e3);
  }
}

}  // namespace tovrax::backup
