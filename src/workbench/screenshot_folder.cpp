#include "workbench/screenshot_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/datadirs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace tovrax::workbench {
namespace fs = std::filesystem;

namespace {

bool unreservedSegmentByte(unsigned char c) {
  // RFC 3986 unreserved characters and the sub-delimiters a path segment may hold, plus ":" and "@".
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreservedSegmentByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Resolves what exists of the path through links; the rest is kept lexically.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool within(const fs::path& root, const fs::path& p) {
  auto r = root.lexically_normal(), q = p.lexically_normal();
  auto [a, b] = std::mismatch(r.begin(), r.end(), q.begin(), q.end());
  // A trailing empty component ("dir/") counts as the folder itself.
  return a == r.end() || (std::next(a) == r.end() && a->empty());
}

Result<std::string> folderInside(const std::string& root, const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return fail(errOutsideScreenshotRoot);
  fs::path real = resolved(fs::path(folder));
  if (!within(resolved(fs::path(root)), real)) return fail(Error(std::string(errOutsideScreenshotRoot.text) + ": " + folder, errOutsideScreenshotRoot));
  return real.string();
}

app::ResultEnvelope failWith(const Error& e) { return app::TranslateError(e); }

}  // namespace

std::string localFileUrlPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += escapeSegment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

Result<std::string> screenshotPathInside(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(errOutsideScreenshotRoot);
  fs::path p = fs::path(path).lexically_normal();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(errOutsideScreenshotRoot);
  std::string parent = TRY(folderInside(root, p.parent_path().string()));
  return (fs::path(parent) / name).string();
}

app::ResultEnvelope ScreenshotFolderService::ListPCDir(std::string folder) {
  std::string top = root ? root() : app::screenshotRootDir();
  if (folder.empty()) {
    auto dir = deviceFolder ? deviceFolder() : app::currentDeviceScreenshotDir();
    if (!dir) return failWith(dir.error());
    folder = *dir;
  }
  std::error_code ec;
  if (!fs::exists(fs::path(folder), ec) && !ec) {
    // The root is checked first so that nothing is created outside it.
    if (auto inside = folderInside(top, folder); !inside) return failWith(inside.error());
    if (auto st = ensureDir(folder, 0755); !st) return failWith(st.error());
  }
  auto real = folderInside(top, folder);
  if (!real) return failWith(real.error());
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return failWith(sysError("read folder " + folder, ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failWith(sysError("read folder " + folder, ec.value()));
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  fs::path absolute = fs::absolute(fs::path(folder), ec).lexically_normal();
  std::vector<ScreenshotFile> files;
  for (const auto& e : entries) {
    struct stat st {};
    // An entry gone between the listing and its details is left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    ScreenshotFile f;
    f.Name = e.path().filename().string();
    f.IsDir = S_ISDIR(st.st_mode);
    f.Size = static_cast<int64_t>(st.st_size);
    f.Path = (absolute / f.Name).string();
    f.RPath = localFileUrlPath(f.Path);
    files.push_back(std::move(f));
  }
  Json data = json::encode(files);
  if (data.is_null()) data = Json::array();
  return app::success(std::move(data));
}

app::ResultEnvelope ScreenshotFolderService::DeleteScreenshot(std::string path) {
  auto inside = screenshotPathInside(root ? root() : app::screenshotRootDir(), path);
  if (!inside) return failWith(inside.error());
  std::error_code ec;
  if (!fs::remove(fs::path(*inside), ec)) {
    if (ec) return failWith(sysError("remove " + path, ec.value()));
    return failWith(sysError("remove " + path, ENOENT));
  }
  return app::success();
}

app::ResultEnvelope ScreenshotFolderService::RenameScreenshot(std::string path, std::string newName) {
  std::string name = trimSpace(newName);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(kForbiddenNameChars) != std::string::npos ||
      std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return failWith(Error(errScreenshotNameInvalid));
  std::string top = root ? root() : app::screenshotRootDir();
  auto from = screenshotPathInside(top, path);
  if (!from) return failWith(from.error());
  std::string to = (fs::path(*from).parent_path() / name).string();
  struct stat oldSt {}, newSt {};
  if (::lstat(to.c_str(), &newSt) == 0) {
    bool same = ::lstat(from->c_str(), &oldSt) == 0 && oldSt.st_dev == newSt.st_dev && oldSt.st_ino == newSt.st_ino;
    if (!same) return failWith(Error(errScreenshotNameExists));
  }
  if (::rename(from->c_str(), to.c_str()) != 0) return failWith(sysError("rename " + path, errno));
  return app::success();
}

}  // namespace tovrax::workbench
