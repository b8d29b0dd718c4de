#include "backup/record_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "backup/backup_protocol.h"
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
  return db::openSQLiteReadOnly(p);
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
  if (endsWith(name, kUnbackSuffix) || endsWith(name, svc::kWorkSuffix) || endsWith(name, svc::kStagingSuffix))
    return fail(errNotARecord);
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

bool domainMatchesSelection(std::string_view d, const std::set<std::string>& keptApps) {
  if (!domainPrefixOf(d)) return false;
  for (const auto& id : keptApps) {
    if (id.empty()) continue;
    if (d == std::string(svc::kAppDomainPrefix) + id) return true;
    if (startsWith(d, svc::kAppGroupDomainPrefix) && d.substr(svc::kAppGroupDomainPrefix.size()).find(id) != std::string_view::npos)
      return true;
    if (startsWith(d, std::string(svc::kAppPluginDomainPrefix) + id)) return true;
  }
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
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError("create " + dst.string(), e));
  }
  char buf[1 << 16];
  Status st = ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(sysError("read " + src.string(), errno));
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = fail(sysError("write " + dst.string(), errno));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  ::close(in);
  if (::close(out) != 0 && st) st = fail(sysError("close " + dst.string(), errno));
  return st;
}

Status copyFileIfExists(const fs::path& src, const fs::path& dst) {
  struct stat s {}, d {};
  if (::stat(src.c_str(), &s) != 0) {
    if (errno == ENOENT) return fail(Error("copy " + src.string() + ": " + errnoText(ENOENT), errFileNotFound));
    return fail(sysError("stat " + src.string(), errno));
  }
  if (::stat(dst.c_str(), &d) == 0) {
    if (d.st_dev == s.st_dev && d.st_ino == s.st_ino) return ok();
  } else if (errno != ENOENT) {
    return fail(sysError("stat " + dst.string(), errno));
  }
  if (::link(src.c_str(), dst.c_str()) == 0) return ok();
  if (::stat(dst.c_str(), &d) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino) return ok();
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
