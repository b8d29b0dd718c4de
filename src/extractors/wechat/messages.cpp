// The messages of one chat, a page at a time, with their senders and media files.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/catalogue.h"
#include "base/text.h"
#include "db/paths.h"
#include "extractors/wechat/text_internal.h"
#include "extractors/wechat/wechat.h"
#include "extractors/wechat/wechat_protocol.h"
#include "readers/photos/photos.h"
#include "tables/tables.h"

namespace tovrax::extractors::wechat {
namespace {

std::string pageQuery(const std::string& table, bool paged) {
  std::string sql(proto::kMessagePageQuery);
  sql.replace(sql.find("%s"), 2, db::quoteIdentifier(table));
  if (paged) sql += proto::kMessagePageClause;
  return sql;
}

std::string accountIdOf(const fs::path& accountDir) {
  fs::path p = accountDir.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

}  // namespace

Result<std::vector<WeChatMessage>> queryWeChatMessages(const fs::path& accountDir, std::string_view chatUser,
                                                       int64_t limit, int64_t offset, bool withMedia) {
  std::vector<WeChatMessage> out;
  if (trimSpace(chatUser).empty()) return out;
  auto found = findChatTableDB(accountDir, chatUser);
  if (!found) return out;

  const bool paged = limit >= 0;
  int64_t pageLimit = limit == 0 ? kDefaultMessagePage : std::min(limit, kMaxMessagePage);
  int64_t pageOffset = std::max<int64_t>(offset, 0);

  auto database = openSQLite(found->dbPath);
  if (!database) return fail(std::move(database).error());
  auto st = database->prepare(pageQuery(found->table, paged));
  if (!st) return fail(std::move(st).error());
  if (paged) {
    TRY(st->bind(1, pageLimit));
    TRY(st->bind(2, pageOffset));
  }

  const std::string user(chatUser);
  const bool ownChat = isOwner(accountDir, user);
  const bool group = isChatRoom(user);
  const std::string accountId = accountIdOf(accountDir);
  std::unordered_map<std::string, std::string> contacts, members;
  std::optional<MediaResolver> avatars;
  if (group) {
    contacts = contactNames(accountDir);
    members = chatRoomMemberNames(accountDir, user);
    avatars.emplace(accountDir, accountId);
  }
  const std::string undecoded = "[" + app::Localize("export_wechat_text_undecoded") + "]";

  while (true) {
    auto more = st->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    WeChatMessage m;
    m.id = st->int64(0);
    m.serverId = st->int64(1);
    m.createTime = st->int64(2);
    m.isFromMe = st->int64(3) == 0 || ownChat;
    m.type = st->int64(4);
    m.typeLabel = typeText(m.type);
    auto c = messageContent(m.type, st->blob(5));
    m.content = std::move(c.content);
    m.rawContent = std::move(c.raw);
    if (m.type == 1 && m.content == undecoded) {
      if (std::string t = ftsTextForMessage(accountDir, user, m.id); !t.empty()) {
        m.content = tables::emojiReplacer().replace(t);
        m.rawContent = t;
      }
    }
    if (group && !m.isFromMe) {
      if (auto g = splitGroupSender(m.rawContent); g.ok) {
        m.senderUsername = g.sender;
        m.senderName = senderName(g.sender, contacts, members);
        m.senderAvatarDataURL = avatars->userAvatarDataURL(g.sender);
        if (m.type == 1)
          if (auto b = splitGroupSender(m.content); b.ok) m.content = b.body;
      }
    }
    m.mediaPath = imagePath(accountDir, user, m.id);
    if (m.type == 3) {
      m.motionPath = motionPath(accountDir, user, m.id);
      if (!m.motionPath.empty())
        if (auto clip = db::isPathInsideRoot(accountDir, m.motionPath))
          m.motionPlayable = tables::videoCodecTags().contains(readers::photos::sniffVideoCodec(*clip));
    } else if (m.type == 43) {
      auto [video, thumb] = videoPath(accountDir, user, m.id);
      m.videoPath = video;
      if (!thumb.empty()) m.mediaPath = thumb;
    } else if (m.type == 34) {
      m.voicePath = audioPath(accountDir, user, m.id);
    }
    if (withMedia && !m.mediaPath.empty()) m.mediaDataURL = treeImageDataURL(accountDir, m.mediaPath);
    m.messageHash = md5Hex(std::to_string(m.serverId) + ":" + std::to_string(m.id));
    out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tovrax::extractors::wechat
