// Media and voice files as data URLs, business profiles and the call history.
#include <re2/re2.h>

#include <algorithm>

#include "base/numbers.h"
#include "base/text.h"
#include "export/dataurl.h"
#include "extractors/wechat/wechat.h"
#include "extractors/whatsapp/internal.h"
#include "extractors/whatsapp/whatsapp.h"
#include "extractors/whatsapp/whatsapp_protocol.h"
#include "tables/chat.h"

namespace tovrax::extractors::whatsapp {

namespace {

constexpr size_t kMaxAudio = size_t{64} << 20;

std::optional<fs::path> firstContainerWith(const fs::path& root, const fs::path& inside) {
  for (const auto& dir : whatsAppAppsDir(root))
    if (exporter::existsOnDisk((dir / inside).string())) return dir / inside;
  return std::nullopt;
}

// The first text of a one-row query with one text argument; none on an error or no row.
std::optional<std::string> oneText(db::Database& d, std::string_view sql, std::string_view arg) {
  auto st = d.prepare(sql);
  if (!st || !st->bind(1, arg)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->text(0);
}

}  // namespace

// ---- Media and voice ----

std::string whatsAppMediaDataURL(const fs::path& root, std::string_view mediaPath) {
  auto container = whatsAppContainerPath(root);
  if (!container || !container->own || trimSpace(mediaPath).empty()) return {};
  return wechat::treeImageDataURL(whatsAppMessageDir(container->dir), mediaPath);
}

std::string audioMimeByExt(std::string_view path) {
  std::string ext = detail::lowerExtension(path);
  if (ext == ".aac" || ext == ".m4a" || ext == ".mp4") return std::string(proto::kMP4AudioType);
  if (ext == ".mp3") return std::string(proto::kMPEGAudioType);
  if (ext == ".wav") return std::string(proto::kWaveType);
  if (ext == ".oga" || ext == ".ogg" || ext == ".opus") return std::string(proto::kOggType);
  return {};
}

std::string whatsAppAudioDataURL(const fs::path& root, std::string_view mediaPath) {
  std::string type = audioMimeByExt(mediaPath);
  if (type.empty()) return {};
  auto container = whatsAppContainerPath(root);
  if (!container || !container->own) return {};
  auto data = detail::readUnder(whatsAppMessageDir(container->dir), mediaPath, kMaxAudio);
  if (!data) return {};
  return "data:" + type + ";base64," + base64Encode(*data);
}

// ---- Business profiles ----

std::optional<fs::path> whatsAppCallDBPath(const fs::path& root) {
  return firstContainerWith(root, std::string(proto::kCallDB));
}
std::optional<fs::path> whatsAppBusinessDBPath(const fs::path& root) {
  return firstContainerWith(root, fs::path(std::string(proto::kBizDir)) / std::string(proto::kBizDB));
}

Result<WhatsAppBusinessProfile> queryWhatsAppBusinessProfile(const fs::path& root, std::string_view jid) {
  WhatsAppBusinessProfile p;
  std::string who = trimSpace(jid);
  auto path = whatsAppBusinessDBPath(root);
  if (!path || who.empty()) return p;
  db::Database d = TRY(db::openSQLiteReadOnly(*path, root));
  auto st = d.prepare(proto::kBizProfileQuery);
  if (!st || !st->bind(1, who)) return p;
  auto row = st->step();
  if (!row || !*row) return p;
  p.HasProfile = true;
  const int64_t id = st->int64(0);
  p.Description = detail::cutTrailingNuls(st->text(1));
  p.Address = st->text(2);
  p.Website = st->text(4);
  if (p.Website.empty()) {
    // The stored website list is an archive; its first web address is the one shown.
    Bytes data = st->blob(3);
    re2::StringPiece text(reinterpret_cast<const char*>(data.data()), data.size()), match;
    if (tables::businessProfilePattern().Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1))
      p.Website = std::string(match);
  }
  p.Email = st->text(5);
  p.MemberSince = st->text(6);
  if (auto name = oneText(d, proto::kBizNameQuery, who)) p.Name = std::move(*name);
  if (auto cats = d.prepare(proto::kBizCategoryQuery); cats && cats->bind(1, id)) {
    std::vector<std::string> names;
    while (true) {
      auto more = cats->step();
      if (!more || !*more) break;
      if (std::string n = cats->text(0); !n.empty()) names.push_back(std::move(n));
    }
    for (size_t i = 0; i < names.size(); i++) {
      if (i) p.Category += proto::kCategorySeparator;
      p.Category += names[i];
    }
  }
  return p;
}

// ---- Calls ----

std::unordered_map<std::string, CallMessage> whatsAppCallMessageMap(const fs::path& root) {
  std::unordered_map<std::string, CallMessage> map;
  auto container = whatsAppContainerPath(root);
  if (!container) return map;
  auto d = detail::openIfPresent(container->root, container->chatDB, nullptr);
  if (!d) return map;
  auto st = d->prepare(proto::kCallMessageQuery);
  if (!st) return map;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    std::string id = st->text(0);
    if (id.empty()) continue;
    map.try_emplace(std::move(id), CallMessage{st->int64(1) == 0, st->text(2)});
  }
  return map;
}

std::unordered_map<std::string, std::string> whatsAppCallNames(const fs::path& root) {
  std::unordered_map<std::string, std::string> names;
  auto container = whatsAppContainerPath(root);
  if (!container) return names;
  auto d = detail::openIfPresent(container->root, container->chatDB, nullptr);
  if (!d) return names;
  if (auto st = d->prepare(proto::kCallNameQuery)) {
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      names[st->text(0)] = cleanWhatsAppName(st->text(1));
    }
  }
  d->close();
  for (const auto& [jid, name] : whatsAppNameMap(container->chatDB))
    if (auto it = names.find(jid); it == names.end() || it->second.empty()) names[jid] = cleanWhatsAppName(name);
  return names;
}

Result<std::vector<WhatsAppCallRow>> readWhatsAppCallRows(const fs::path& root) {
  std::vector<WhatsAppCallRow> rows;
  auto path = whatsAppCallDBPath(root);
  if (!path) return rows;
  db::Database d = TRY(db::openSQLiteReadOnly(*path, root));
  db::Statement st = TRY(d.prepare(proto::kCallQuery));
  const auto messages = whatsAppCallMessageMap(root);
  while (true) {
    bool more = TRY(st.step());
    if (!more) break;
    WhatsAppCallRow r;
    r.ID = st.int64(0);
    r.AggregateID = st.int64(1);
    r.CallID = st.text(2);
    r.Time = whatsAppUnixTime(st.real(3));
    // A duration that is no number of seconds (NaN, infinite, beyond 64 bits) counts as none.
    r.Duration = wholeInt64(st.real(4)).value_or(0);
    r.GroupJID = st.text(5);
    r.PeerJID = st.text(6);
    r.IncomingOnlyJID = st.text(7);
    r.StoredIncoming = st.int64(8) != 0;
    r.StoredMissed = st.int64(9) != 0;
    r.StoredVideo = st.int64(10) != 0;
    r.Incoming = r.StoredIncoming;
    r.Missed = r.Duration == 0;
    r.Video = r.StoredVideo;
    if (auto it = messages.find(r.CallID); it != messages.end()) {
      r.Incoming = it->second.incoming;
      r.ChatJID = it->second.chatJID;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<WhatsAppCallRow> queryWhatsAppCallRows(const fs::path& root) {
  auto rows = readWhatsAppCallRows(root);
  return rows ? std::move(*rows) : std::vector<WhatsAppCallRow>{};
}

Result<std::vector<WhatsAppCallGroup>> queryWhatsAppCalls(const fs::path& root) {
  std::vector<WhatsAppCallRow> rows = TRY(readWhatsAppCallRows(root));
  std::vector<WhatsAppCallGroup> groups;
  if (rows.empty()) return groups;
  auto container = whatsAppContainerPath(root);
  const auto names = whatsAppCallNames(root);
  auto choosePeer = [&](WhatsAppCallGroup& g, const WhatsAppCallRow& r) {
    for (const std::string* j : {&r.GroupJID, &r.PeerJID, &r.ChatJID})
      if (!j->empty()) {
        g.JID = *j;
        break;
      }
    if (g.JID.empty() && r.Incoming) g.JID = r.IncomingOnlyJID;
    auto it = names.find(g.JID);
    g.Name = it != names.end() && !it->second.empty() ? it->second : jidUser(g.JID);
    g.AvatarDataURL = container && container->own && !g.JID.empty() ? whatsAppAvatarDataURL(whatsAppProfileDir(container->dir), g.JID)
                                                  : std::string();
  };
  std::unordered_map<int64_t, size_t> byKey;
  for (const auto& r : rows) {
    int64_t key = r.AggregateID != 0 ? r.AggregateID : -r.ID;
    auto [it, added] = byKey.try_emplace(key, groups.size());
    if (added) {
      WhatsAppCallGroup g;
      g.AggregateID = key;
      choosePeer(g, r);
      g.IsGroup = !r.GroupJID.empty();
      g.Time = r.Time;
      bool aggregate = r.AggregateID != 0;
      g.Missed = aggregate ? r.StoredMissed : r.Missed;
      g.Incoming = aggregate ? r.StoredIncoming : r.Incoming;
      g.Video = aggregate ? r.StoredVideo : r.Video;
      groups.push_back(std::move(g));
    }
    WhatsAppCallGroup& g = groups[it->second];
    g.Count++;
    g.Duration = saturatingAdd(g.Duration, r.Duration);
    g.Details.push_back({r.ID, r.CallID, r.Time, r.Duration, r.Missed, r.Incoming, r.Video});
    g.Time = std::max(g.Time, r.Time);
    if (g.JID.empty()) choosePeer(g, r);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const WhatsAppCallGroup& a, const WhatsAppCallGroup& b) { return a.Time > b.Time; });
  return groups;
}

}  // namespace tovrax::extractors::whatsapp
