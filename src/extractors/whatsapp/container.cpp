// The container, the owner's addresses and pictures, avatar files, the name map and the text rules.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/text.h"
#include "db/paths.h"
#include "db/sqlite.h"
#include "export/dataurl.h"
#include "export/sniff.h"
#include "extractors/wechat/wechat.h"
#include "extractors/whatsapp/internal.h"
#include "extractors/whatsapp/whatsapp.h"
#include "extractors/whatsapp/whatsapp_protocol.h"
#include "plist/plist.h"

namespace tovrax::extractors::whatsapp {

namespace {

constexpr size_t kMaxPreferences = size_t{4} << 20;
constexpr size_t kMaxImage = size_t{32} << 20;

bool isDirectionMark(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// "*", "?", "[" and "\" of a file-pattern part as literal characters.
std::string escapeGlob(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> globNames(const fs::path& dir, const std::string& pattern) {
  glob_t g{};
  std::string full = escapeGlob(dir.string()) + "/" + pattern;
  std::vector<std::string> names;
  if (::glob(full.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) names.push_back(fs::path(g.gl_pathv[i]).filename().string());
  globfree(&g);
  std::sort(names.begin(), names.end());
  return names;
}

void appendUnique(std::vector<std::string>& list, std::string s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

}  // namespace

namespace detail {

std::optional<db::Database> openIfPresent(const fs::path& root, const fs::path& path, Status* openError) {
  if (!exporter::existsOnDisk(path.string())) return std::nullopt;
  auto d = db::openSQLiteReadOnly(path, root);
  if (!d) {
    if (openError) *openError = fail(std::move(d).error());
    return std::nullopt;
  }
  return std::move(*d);
}

std::string lowerExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

std::string cutTrailingNuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

bool cleanRelative(std::string_view rel, std::string* out) {
  std::string clean = cleanPath(rel);
  if (clean == "." || clean.starts_with("..") || clean.starts_with("/")) return false;
  *out = std::move(clean);
  return true;
}

std::optional<Bytes> readUnder(const fs::path& root, std::string_view rel, size_t cap) {
  return wechat::readFileUnderRoot(root, rel, cap);
}

}  // namespace detail

// ---- Text, addresses and dates ----

std::string jidUser(std::string_view jid) {
  size_t at = jid.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(jid);
  return std::string(jid.substr(0, at));
}

bool isGroupJID(std::string_view jid) { return jid.ends_with(proto::kGroupServer); }

std::string cleanWhatsAppName(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    int n = decodeUtf8(text, i, &c);
    if (n == 0) {  // a stray byte stays as it was
      out.push_back(text[i++]);
      continue;
    }
    std::string_view raw = text.substr(i, size_t(n));
    i += size_t(n);
    if (c == 0x00A0) c = U' ';
    if (isDirectionMark(c)) continue;
    if (u_isUWhiteSpace(UChar32(c))) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.append(raw);
  }
  return out;
}

std::string trimWhatsAppText(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    int n = decodeUtf8(s, i, &c);
    if (n == 0 || !(c == 0x200E || c == 0x200F || u_charType(UChar32(c)) == U_FORMAT_CHAR)) break;
    i += size_t(n);
  }
  return std::string(s.substr(i));
}

std::string groupSubjectFromJSON(std::string_view text) {
  auto j = json::parse(text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("subject");
  if (it == j->end() || !it->is_string()) return {};
  return trimSpace(it->get<std::string>());
}

int64_t whatsAppUnixTime(double stored) {
  if (!(stored > 0)) return 0;
  auto whole = wholeInt64(stored);
  if (!whole || *whole > std::numeric_limits<int64_t>::max() - proto::kAppleEpochOffset) return 0;
  return *whole + proto::kAppleEpochOffset;
}

// ---- Container ----

std::vector<fs::path> whatsAppAppsDir(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto name : proto::kContainers) out.push_back(root / std::string(proto::kAppsDir) / std::string(name));
  return out;
}

namespace {

// The container and the folders its pictures, clips and voice notes are read from, each the
// tree's own (checked once here: those reads take the folder as their root).
Status containerOwn(const fs::path& root, const fs::path& dir) {
  TRY(checkTreeFolder(root, dir));
  for (const fs::path& sub : {whatsAppProfileDir(dir), whatsAppMessageDir(dir)}) {
    std::error_code ec;
    if (fs::exists(sub, ec)) TRY(checkTreeFolder(root, sub));
  }
  return ok();
}

}  // namespace

std::optional<Container> whatsAppContainerPath(const fs::path& root) {
  for (const auto& dir : whatsAppAppsDir(root)) {
    fs::path db = dir / std::string(proto::kChatDB);
    if (exporter::existsOnDisk(db.string())) return Container{db, dir, root, containerOwn(root, dir)};
  }
  return std::nullopt;
}

fs::path whatsAppProfileDir(const fs::path& container) {
  return container / std::string(proto::kMediaDir) / std::string(proto::kProfileDir);
}
fs::path whatsAppMessageDir(const fs::path& container) { return container / std::string(proto::kMessageDir); }

// ---- Pictures ----

std::pair<Bytes, std::string> readImageFileChecked(const fs::path& root, std::string_view relPath) {
  // The same check and read as the WeChat reader's, which both apps' pictures go through.
  auto image = wechat::readImageUnderRoot(root, relPath);
  if (!image) return {};
  return {std::move(image->data), std::move(image->ext)};
}

bool isImageFile(TreeFile& file) {
  if (file.size() > kMaxImage) return false;
  auto head = file.readUpTo(exporter::kSniffLength);
  return head && !head->empty() && exporter::sniffContentType(*head).starts_with("image/");
}

std::string whatsAppAvatarFileName(const fs::path& profileDir, std::string_view jid) {
  std::string user = jidUser(jid);
  if (user.empty() || user.find('/') != std::string::npos) return {};
  std::string escaped = escapeGlob(user);
  for (auto suffix : proto::kAvatarPatterns)
    for (const auto& name : globNames(profileDir, escaped + std::string(suffix)))
      if (!readImageFileChecked(profileDir, name).first.empty()) return name;
  return {};
}

std::pair<Bytes, std::string> whatsAppAvatarBytes(const fs::path& profileDir, std::string_view jid) {
  std::string name = whatsAppAvatarFileName(profileDir, jid);
  if (name.empty()) return {};
  return readImageFileChecked(profileDir, name);
}

std::string whatsAppAvatarDataURL(const fs::path& profileDir, std::string_view jid) {
  return exporter::bytesToDataURL(whatsAppAvatarBytes(profileDir, jid).first);
}

// ---- Owner ----

std::vector<std::string> whatsAppOwnJIDs(const fs::path& container) {
  std::vector<std::string> jids;
  fs::path prefs = container / std::string(proto::kLibraryDir) / std::string(proto::kPreferencesDir) /
                   (container.filename().string() + std::string(proto::kPlistExt));
  if (auto bytes = readTreeFile(container, prefs, kMaxPreferences)) {
    if (auto tree = plist::DecodePlistTree(*bytes); tree && *tree && (*tree)->isDict()) {
      for (auto key : {proto::kOwnJIDKey, proto::kLastOwnJIDKey}) {
        plist::ValuePtr v = (*tree)->get(key);
        if (v && v->isString()) appendUnique(jids, trimSpace(v->str()));
      }
    }
  }
  auto d = detail::openIfPresent(container, container / std::string(proto::kOwnerDB), nullptr);
  if (!d) return jids;
  std::vector<std::string> numbers;
  for (const auto& j : jids)
    if (std::string_view(j).ends_with(proto::kPhoneServer)) numbers.push_back(jidUser(j));
  for (const auto& number : numbers) {
    auto st = d->prepare(proto::kOwnerQuery);
    if (!st || !st->bind(1, number)) continue;
    auto row = st->step();
    if (!row || !*row) continue;
    appendUnique(jids, trimSpace(st->text(0)));
  }
  return jids;
}

std::string whatsAppOwnAvatarFromDB(const fs::path& container, const std::vector<std::string>& jids) {
  if (jids.empty()) return {};
  auto d = detail::openIfPresent(container, container / std::string(proto::kOwnerPictureDB), nullptr);
  if (!d) return {};
  for (const auto& jid : jids) {
    auto st = d->prepare(proto::kOwnerPictureQuery);
    if (!st || !st->bind(1, jid)) continue;
    auto row = st->step();
    if (!row || !*row) continue;
    if (std::string url = exporter::bytesToDataURL(st->blob(0)); !url.empty()) return url;
  }
  return {};
}

std::string whatsAppAccountAvatar(const fs::path& container) {
  fs::path profile = whatsAppProfileDir(container);
  for (auto name : proto::kOwnerPictures)
    if (std::string url = wechat::treeImageDataURL(profile, name); !url.empty()) return url;
  std::vector<std::string> jids = whatsAppOwnJIDs(container);
  for (const auto& jid : jids)
    if (std::string url = whatsAppAvatarDataURL(profile, jid); !url.empty()) return url;
  return whatsAppOwnAvatarFromDB(container, jids);
}

// ---- Names ----

std::unordered_map<std::string, std::string> whatsAppNameMap(const fs::path& chatDB) {
  std::unordered_map<std::string, std::string> names;
  auto d = detail::openIfPresent(chatDB.parent_path(), chatDB, nullptr);
  if (!d) return names;
  auto read = [&](std::string_view sql, bool replace) {
    auto st = d->prepare(sql);
    if (!st) return;
    while (true) {
      auto more = st->step();
      if (!more || !*more) return;
      std::string jid = st->text(0), name = st->text(1);
      if (jid.empty() || name.empty()) continue;
      if (replace) names[jid] = std::move(name);
      else names.try_emplace(std::move(jid), std::move(name));
    }
  };
  read(proto::kNameQuery, true);
  read(proto::kPushNameQuery, false);
  return names;
}

}  // namespace tovrax::extractors::whatsapp
