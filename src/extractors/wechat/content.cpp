// What a stored message shows: its type label, text, group sender and media files.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/text.h"
#include "db/paths.h"
#include "db/sqlite.h"
#include "export/dataurl.h"
#include "export/names.h"
#include "export/sniff.h"
#include "extractors/wechat/text_internal.h"
#include "extractors/wechat/wechat.h"
#include "extractors/wechat/wechat_protocol.h"
#include "tables/tables.h"

namespace tovrax::extractors::wechat {
namespace {

std::string bracketed(std::string_view id) { return "[" + app::Localize(id) + "]"; }

std::string asText(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string formatId(std::string_view pattern, int64_t id) {
  char buf[128];
  std::snprintf(buf, sizeof buf, std::string(pattern).c_str(), static_cast<long long>(id));
  return buf;
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

std::string mediaIfPresent(const fs::path& accountDir, std::string_view dir, std::string_view chatUser,
                           std::string_view pattern, int64_t id) {
  if (id <= 0) return {};
  std::string rel = std::string(dir) + "/" + md5Hex(chatUser) + "/" + formatId(pattern, id);
  return isRegularFile(accountDir / rel) ? rel : std::string();
}

// The Han-run rule of system and app messages; empty when no run holds two Han characters.
std::string hanRunText(ByteView data) {
  std::string run = longestHanRun(data);
  return countHan(run) >= 2 ? fromFirstHan(run) : std::string();
}

}  // namespace

std::string typeLabel(int64_t type) {
  switch (type) {
    case 1: return "export_wechat_msg_text";
    case 3: return "export_wechat_msg_image";
    case 34: return "export_wechat_msg_voice";
    case 43: return "export_wechat_msg_video";
    case 47: return "export_wechat_msg_sticker";
    case 48: return "export_wechat_msg_location";
    case 49: return "export_wechat_msg_app";
    case 50: return "export_wechat_msg_call";
    case 10000:
    case 10002: return "export_wechat_msg_system";
    default: return {};
  }
}

std::string typeText(int64_t type) {
  std::string id = typeLabel(type);
  if (!id.empty()) return app::Localize(id);
  std::string t = app::Localize("export_wechat_msg_unknown");
  if (auto at = t.find("%d"); at != std::string::npos) t.replace(at, 2, std::to_string(type));
  return t;
}

std::vector<std::string> printableRuns(ByteView blob) {
  std::vector<std::string> runs;
  std::u32string cur;
  auto end = [&] {
    std::u32string collapsed;
    for (char32_t c : cur) {
      if (c == U' ' && (collapsed.empty() || collapsed.back() == U' ')) continue;
      collapsed.push_back(c);
    }
    while (!collapsed.empty() && collapsed.back() == U' ') collapsed.pop_back();
    if (!collapsed.empty()) runs.push_back(text::utf8(collapsed));
    cur.clear();
  };
  std::string_view s(reinterpret_cast<const char*>(blob.data()), blob.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int n = decodeUtf8(s, i, &c);
    if (n == 0) {
      end();
      i++;
      continue;
    }
    i += size_t(n);
    if (c != 0 && text::isPrintable(c)) cur.push_back(c);
    else end();
  }
  end();
  return runs;
}

std::string printableText(ByteView blob) {
  std::string out;
  for (const auto& r : printableRuns(blob)) {
    if (!out.empty()) out += ' ';
    out += r;
  }
  return out;
}

std::string longestHanRun(ByteView blob) {
  std::string best;
  size_t bestLen = 0;
  for (const auto& r : printableRuns(blob)) {
    if (!containsHan(r)) continue;
    size_t len = text::codePoints(r).size();
    if (len > bestLen) {
      best = r;
      bestLen = len;
    }
  }
  return best;
}

size_t countHan(std::string_view s) {
  auto cps = text::codePoints(s);
  return size_t(std::count_if(cps.begin(), cps.end(), text::isHan));
}

std::string fromFirstHan(std::string_view s) {
  auto cps = text::codePoints(s);
  auto it = std::find_if(cps.begin(), cps.end(), text::isHan);
  if (it == cps.end()) return std::string(s);
  return trimSpace(text::utf8(std::u32string_view(&*it, size_t(cps.end() - it))));
}

bool containsAppMessageMarker(std::string_view s) {
  for (auto m : proto::kAppMessageMarkers)
    if (s.find(m) != std::string_view::npos) return true;
  return false;
}

std::string systemText(ByteView data) {
  std::string printable = printableText(data);
  re2::StringPiece m;
  if (tables::appMessageTitlePattern().Match(printable, 0, printable.size(), RE2::UNANCHORED, &m, 1) && !m.empty())
    return std::string(m);
  if (std::string t = hanRunText(data); !t.empty()) return t;
  return bracketed("export_wechat_msg_system");
}

std::string appMessageText(ByteView data, std::string_view raw) {
  std::string whole = asText(data);
  if (containsAppMessageMarker(whole) || containsAppMessageMarker(raw)) return bracketed("export_wechat_msg_app");
  std::string title;
  if (RE2::PartialMatch(whole, tables::appMessageFieldPattern(), &title))
    if (std::string t = trimSpace(decodeHtmlEntities(title)); !t.empty()) return t;
  if (std::string t = hanRunText(data); !t.empty()) return t;
  return bracketed("export_wechat_msg_app");
}

Content messageContent(int64_t type, ByteView blob, const tables::ZstdDecoder* decoder) {
  Decoded d = zstdDecodeIfFramed(blob, decoder);
  Content c;
  c.raw = printableText(d.data);
  switch (type) {
    case 1:
      if (d.framed && !d.ok) {
        c.content = bracketed("export_wechat_text_undecoded");
        c.raw.clear();
      } else if (!c.raw.empty()) {
        c.content = tables::emojiReplacer().replace(c.raw);
      } else {
        c.content = bracketed("export_wechat_msg_text");
      }
      break;
    case 3: case 34: case 43: case 47: case 48: case 50:
      c.content = bracketed(typeLabel(type));
      break;
    case 49:
      c.content = appMessageText(d.data, c.raw);
      break;
    case 10000: case 10002:
      c.content = systemText(d.data);
      break;
    default:
      c.content = containsAppMessageMarker(c.raw) ? bracketed("export_wechat_msg_app") : "[" + typeText(type) + "]";
  }
  return c;
}

std::vector<std::string> ftsNameCandidates(const fs::path& accountDir, std::string_view chatUser) {
  std::vector<std::string> out;
  fs::path p = accountDir.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  for (std::string n : {trimSpace(chatUser), trimSpace(p.filename().string())})
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

namespace {

std::string ftsOne(db::Database& d, const std::string& sql, std::initializer_list<int64_t> params) {
  auto st = d.prepare(sql);
  if (!st) return {};
  int i = 1;
  for (int64_t v : params)
    if (!st->bind(i++, v)) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  return trimSpace(st->text(0));
}

std::string tableName(std::string_view pattern, int n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, std::string(pattern).c_str(), n);
  return buf;
}

std::string ftsMessageText(db::Database& d, int64_t key, int64_t id, int64_t shard) {
  if (auto st = d.prepare(proto::kFTSIndexQuery); st && st->bind(1, key) && st->bind(2, id)) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      pairs.emplace_back(st->int64(0), st->int64(1));
    }
    for (auto [key2, number] : pairs) {
      if (key2 <= 0 || number < 10 || number > 13) continue;
      std::string sql = "SELECT content FROM " + db::quoteIdentifier(tableName(proto::kFTSIndexedTable, int(number - 10))) +
                        " WHERE docid = ? AND localid = ? AND usernameid = ?";
      if (std::string t = ftsOne(d, sql, {key2, id, key}); !t.empty()) return t;
    }
  }
  if (shard >= 0 && shard <= 9) {
    std::string sql = "SELECT content FROM " + db::quoteIdentifier(tableName(proto::kFTSShardTable, int(shard))) +
                      " WHERE localid = ? AND usernameid = ?";
    if (std::string t = ftsOne(d, sql, {id, key}); !t.empty()) return t;
  }
  return {};
}

}  // namespace

std::string ftsTextForMessage(const fs::path& accountDir, std::string_view chatUser, int64_t messageId) {
  if (messageId <= 0) return {};
  fs::path path = ftsDBPath(accountDir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto d = openSQLite(accountDir, path);
  if (!d) return {};
  for (const auto& name : ftsNameCandidates(accountDir, chatUser)) {
    auto st = d->prepare(proto::kFTSNameQuery);
    if (!st || !st->bind(1, name)) continue;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      pairs.emplace_back(st->int64(0), st->int64(1));
    }
    for (auto [key, shard] : pairs)
      if (std::string t = ftsMessageText(*d, key, messageId, shard); !t.empty()) return t;
  }
  return {};
}

GroupSender splitGroupSender(std::string_view content) {
  GroupSender g{{}, std::string(content), false};
  size_t i = content.find(':');
  if (i == std::string_view::npos || i < 1 || i > 96) return g;
  std::string sender = trimSpace(content.substr(0, i));
  if (sender.empty() || sender.find_first_of(" \t\r\n") != std::string::npos) return g;
  if (!RE2::PartialMatch(sender, tables::groupSenderPattern())) return g;
  return {sender, trimSpace(content.substr(i + 1)), true};
}

std::string senderName(const std::string& user, const std::unordered_map<std::string, std::string>& contactNames,
                       const std::unordered_map<std::string, std::string>& roomNames) {
  if (auto it = roomNames.find(user); it != roomNames.end())
    if (std::string t = trimSpace(it->second); !t.empty()) return t;
  if (auto it = contactNames.find(user); it != contactNames.end())
    if (std::string t = trimSpace(it->second); !t.empty()) return t;
  return user;
}

std::string imagePath(const fs::path& accountDir, std::string_view chatUser, int64_t id) {
  return mediaIfPresent(accountDir, proto::kImageDir, chatUser, proto::kImageName, id);
}
std::string motionPath(const fs::path& accountDir, std::string_view chatUser, int64_t id) {
  return mediaIfPresent(accountDir, proto::kImageDir, chatUser, proto::kMotionName, id);
}
std::pair<std::string, std::string> videoPath(const fs::path& accountDir, std::string_view chatUser, int64_t id) {
  return {mediaIfPresent(accountDir, proto::kVideoDir, chatUser, proto::kVideoName, id),
          mediaIfPresent(accountDir, proto::kVideoDir, chatUser, proto::kVideoThumbName, id)};
}
std::string audioPath(const fs::path& accountDir, std::string_view chatUser, int64_t id) {
  for (auto ext : proto::kVoiceExtensions)
    if (std::string p = mediaIfPresent(accountDir, proto::kAudioDir, chatUser, "%lld" + std::string(ext), id); !p.empty())
      return p;
  return {};
}

std::string treeImageDataURL(const fs::path& root, std::string_view relative) {
  auto data = readFileUnderRoot(root, relative, proto::kMaxDataURLFile);
  if (!data) return {};
  return exporter::bytesToDataURL(*data);
}

std::string treeFileDataURL(const fs::path& root, std::string_view relative, std::string_view mimeType) {
  std::string type = trimSpace(mimeType);
  if (type.empty()) return {};
  auto data = readFileUnderRoot(root, relative, proto::kMaxDataURLFile);
  if (!data) return {};
  return "data:" + type + ";base64," + base64Encode(*data);
}

std::string sheetImageExt(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  std::string e = text::lower(ext);
  if (e == "gif" || e == "png") return e;
  if (e == "jpg" || e == "jpeg") return "jpg";
  return {};
}

std::optional<Bytes> readFileUnderRoot(const fs::path& root, std::string_view relative, size_t cap) {
  std::string clean = cleanPath(relative);
  if (clean == "." || clean.starts_with("..") || clean.starts_with("/")) return std::nullopt;
  auto path = db::isPathInsideRoot(root, clean);
  if (!path) return std::nullopt;
  auto data = readTreeFile(root, *path, cap);
  if (!data || data->empty()) return std::nullopt;
  return std::move(*data);
}

std::optional<TreeImage> readImageUnderRoot(const fs::path& root, std::string_view relative) {
  auto data = readFileUnderRoot(root, relative, proto::kMaxDataURLFile);
  if (!data || !exporter::sniffContentType(*data).starts_with("image/")) return std::nullopt;
  std::string ext = exporter::imageExtFromContent(*data);
  return TreeImage{std::move(*data), std::move(ext)};
}

std::string formatUnixTime(int64_t seconds) { return exporter::formatDateTime(seconds); }

std::string audioMimeType(std::string_view path) {
  std::string ext = fs::path(std::string(path)).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".aac" || ext == ".m4a") return "audio/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  return {};
}

}  // namespace tovrax::extractors::wechat
