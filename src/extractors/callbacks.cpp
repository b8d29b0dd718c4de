#include "extractors/callbacks.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "extractors/wechat/text_internal.h"
#include "readers/proto.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;

// Visits the regular files below dir in lexical walk order; unreadable folders are passed over.
template <class F>
void walkFiles(const fs::path& dir, const F& visit, int depth = 0) {
  if (depth > 64) return;
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code tec;
    bool isDir = it->is_directory(tec) && !it->is_symlink(tec);
    if (tec) continue;
    if (!isDir && !it->is_regular_file(tec)) continue;
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    if (isDir) walkFiles(dir / name, visit, depth + 1);
    else visit(dir / name);
  }
}

std::string search(const plist::ValuePtr& v, std::span<const std::string_view> keys, int depth,
                   std::unordered_map<const plist::Value*, int>& seen) {
  if (depth > kFindStringMaxDepth || !v) return {};
  if (!v->isDict() && !v->isArray()) return {};
  // A resolved archive can share nodes: each is searched again only from a shallower depth, which
  // keeps the work bounded and the answer that of a plain tree walk.
  auto [it, fresh] = seen.emplace(v.get(), depth);
  if (!fresh) {
    if (it->second <= depth) return {};
    it->second = depth;
  }
  if (v->isDict()) {
    for (auto k : keys) {
      plist::ValuePtr m = v->get(k);
      if (m && m->isString())
        if (std::string t = trimSpace(m->str()); !t.empty()) return t;
    }
    for (const auto& m : v->values())
      if (std::string s = search(m, keys, depth + 1, seen); !s.empty()) return s;
    return {};
  }
  for (const auto& e : v->items())
    if (std::string s = search(e, keys, depth + 1, seen); !s.empty()) return s;
  return {};
}

}  // namespace

bool byMessageDate(const BackupMessage& a, const BackupMessage& b) { return a.date < b.date; }
bool byConversationRecency(const ConversationGroup& a, const ConversationGroup& b) { return a.latest > b.latest; }
bool byAccountMessageCount(const wechat::Account& a, const wechat::Account& b) {
  return a.messageCount != b.messageCount ? a.messageCount > b.messageCount : a.id < b.id;
}
bool byContactTypeAndName(const wechat::Contact& a, const wechat::Contact& b) {
  return a.type != b.type ? a.type < b.type : a.username < b.username;
}

std::vector<fs::path> collectNamedFiles(const fs::path& dir, std::string_view wantedLower) {
  std::vector<fs::path> out;
  walkFiles(dir, [&](const fs::path& p) {
    if (lowerASCII(p.filename().string()) == wantedLower) out.push_back(p);
  });
  return out;
}

std::vector<fs::path> collectImageFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  walkFiles(dir, [&](const fs::path& p) {
    if (!imageMimeByExt(p.string()).empty()) out.push_back(p);
  });
  return out;
}

std::string imageMimeByExt(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = lowerASCII(path.substr(dot));
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return {};
}

std::string findStringByKeys(const plist::ValuePtr& value, std::span<const std::string_view> keys) {
  std::unordered_map<const plist::Value*, int> seen;
  return search(value, keys, 0, seen);
}

int64_t noteTableEntryNumber(std::span<const ByteView> objects, int64_t index) {
  if (index < 0 || uint64_t(index) >= objects.size()) return -1;
  auto map = readers::protoBytesField(objects[size_t(index)], 13);
  if (!map || map->empty()) return -1;
  for (ByteView entry : readers::protoBytesFields(*map, 3)) {
    auto ref = readers::protoBytesField(entry, 2);
    if (!ref) continue;
    if (auto v = readers::protoVarintField(*ref, 2)) return int64_t(*v);
  }
  return -1;
}

bool isSpaceOrQuote(char32_t c) {
  return wechat::text::isWhite(c) || c == U'"' || c == U'\'' || c == 0x2018 || c == 0x2019 || c == 0x201C ||
         c == 0x201D;
}

}  // namespace tovrax::extractors
