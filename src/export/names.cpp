#include "export/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/catalogue.h"
#include "base/text.h"

namespace tovrax::exporter {

namespace fs = std::filesystem;

namespace {

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Code points below U+0020 and the nine characters file systems or shells refuse in names.
bool isUnsafeNameChar(unsigned char c) {
  return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

std::string replaceUnsafe(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (isUnsafeNameChar(static_cast<unsigned char>(c))) c = '_';
  return out;
}

std::string_view trimSpaceDot(std::string_view s, bool front) {
  while (front && !s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

bool entryExists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string localText(int64_t seconds, const char* layout, bool zone) {
  if (seconds <= 0) return {};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  std::string out(buf, n);
  if (zone) {
    long off = tm.tm_gmtoff;
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    out += z;
  }
  return out;
}

}  // namespace

std::string fileStamp() { return localText(int64_t(std::time(nullptr)), "%Y%m%d_%H%M%S", false); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0, seen = 0;
  for (; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      seen++;
    }
  }
  return s.substr(0, i);
}

std::string_view fileExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string exportSiblingDir(std::string_view path) {
  std::string_view ext = fileExtension(path);
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  if (slash == std::string_view::npos) return std::string(base);
  return (fs::path(std::string(path.substr(0, slash))) / std::string(base)).string();
}

std::string sanitizeMediaName(std::string_view name) {
  std::string cleaned = replaceUnsafe(trimSpace(name));
  std::string_view t = trimSpaceDot(cleaned, true);
  if (t.empty()) return std::string(kDefaultMediaName);
  return std::string(t);
}

std::string freeFileName(const fs::path& folder, std::string_view wanted, TakenNames& taken) {
  std::string name(wanted);
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  };
  auto isFree = [&](const std::string& n) { return !taken.count(lower(n)) && !entryExists(folder / n); };
  if (!isFree(name)) {
    std::string_view ext = fileExtension(name);
    std::string stem = name.substr(0, name.size() - ext.size());
    for (int n = 1;; n++) {
      std::string candidate = stem + "_" + std::to_string(n) + std::string(ext);
      if (isFree(candidate)) {
        name = candidate;
        break;
      }
    }
  }
  taken.insert(lower(name));
  return name;
}

std::string uniqueFileName(const fs::path& folder, std::string_view wanted, TakenNames& taken) {
  return freeFileName(folder, sanitizeMediaName(wanted), taken);
}

std::string cleanExportFileName(std::string_view name, std::string_view fallback) {
  std::string cleaned = replaceUnsafe(trimSpace(name));
  std::string_view t = trimSpaceDot(cleaned, false);
  if (t.empty()) return std::string(fallback);
  constexpr size_t kMax = 120;
  if (codePointCount(t) <= kMax) return std::string(t);
  size_t dot = t.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : t.substr(dot);
  size_t extLen = codePointCount(ext);
  if (extLen < kMax) return std::string(firstCodePoints(t, kMax - extLen)) + std::string(ext);
  return std::string(firstCodePoints(t, kMax));
}

Status copyExportFile(TreeFile& src, const fs::path& dst) {
  // The source stays in the backup tree, so the copy can always be made again: it is renamed into
  // place (never seen half-written) but not synced, which would cost a disk flush per picture.
  return src.copyTo(dst, 0644, AtomicFile::Sync::RenameOnly);
}

Status copyExportFile(const fs::path& treeRoot, const fs::path& src, const fs::path& dst) {
  TreeFile f = TRY(TreeFile::open(treeRoot, src));
  return copyExportFile(f, dst);
}

std::string formatDateTime(int64_t seconds) { return localText(seconds, "%Y-%m-%d %H:%M:%S", false); }
std::string formatTimestamp(int64_t seconds) { return localText(seconds, "%Y-%m-%dT%H:%M:%S", true); }

std::vector<std::string> localizedHeaders(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(app::Localize(id));
  return out;
}

}  // namespace tovrax::exporter
