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

std::string messageQuery(const std::string& table, std::string_view order, bool paged) {
  std::string sql(proto::kMessageSelect);
  sql.replace(sql.find("%s"), 2, db::quoteIdentifier(table));
  sql += order;
  if (paged) sql += proto::kMessagePageClause;
  return sql;
}

std::string accountIdOf(const fs::path& accountDir) {
  fs::path p = accountDir.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

// What turns one row of a chat table into a message: the chat's own facts and, for a group, its
// names and avatars, looked up once per chat.
class RowReader {
 public:
  RowReader(const fs::path& accountDir, std::string_view chatUser, bool withMedia)
      : accountDir_(accountDir),
        user_(chatUser),
        withMedia_(withMedia),
        ownChat_(isOwner(accountDir, user_)),
        group_(isChatRoom(user_)),
        undecoded_("[" + app::Localize("export_wechat_text_undecoded") + "]") {
    if (group_) {
      contacts_ = contactNames(accountDir);
      members_ = chatRoomMemberNames(accountDir, user_);
      avatars_.emplace(accountDir, accountIdOf(accountDir));
    }
  }

  WeChatMessage read(db::Statement& st) {
    WeChatMessage m;
    m.id = st.int64(0);
    m.serverId = st.int64(1);
    m.createTime = st.int64(2);
    m.isFromMe = st.int64(3) == 0 || ownChat_;
    m.type = st.int64(4);
    m.typeLabel = typeText(m.type);
    auto c = messageContent(m.type, st.blob(5));
    m.content = std::move(c.content);
    m.rawContent = std::move(c.raw);
    if (m.type == 1 && m.content == undecoded_) {
      if (std::string t = ftsTextForMessage(accountDir_, user_, m.id); !t.empty()) {
        m.content = tables::emojiReplacer().replace(t);
        m.rawContent = t;
      }
    }
    if (group_ && !m.isFromMe) {
      if (auto g = splitGroupSender(m.rawContent); g.ok) {
        m.senderUsername = g.sender;
        m.senderName = senderName(g.sender, contacts_, members_);
        m.senderAvatarDataURL = avatars_->userAvatarDataURL(g.sender);
        if (m.type == 1)
          if (auto b = splitGroupSender(m.content); b.ok) m.content = b.body;
      }
    }
    m.mediaPath = imagePath(accountDir_, user_, m.id);
    if (m.type == 3) {
      m.motionPath = motionPath(accountDir_, user_, m.id);
      if (!m.motionPath.empty())
        if (auto clip = db::isPathInsideRoot(accountDir_, m.motionPath))
          m.motionPlayable = tables::videoCodecTags().contains(readers::photos::sniffVideoCodec(accountDir_, *clip));
    } else if (m.type == 43) {
      auto [video, thumb] = videoPath(accountDir_, user_, m.id);
      m.videoPath = video;
      if (!thumb.empty()) m.mediaPath = thumb;
    } else if (m.type == 34) {
      m.voicePath = audioPath(accountDir_, user_, m.id);
    }
    if (withMedia_ && !m.mediaPath.empty()) m.mediaDataURL = treeImageDataURL(accountDir_, m.mediaPath);
    m.messageHash = md5Hex(std::to_string(m.serverId) + ":" + std::to_string(m.id));
    return m;
  }

 private:
  const fs::path& accountDir_;
  const std::string user_;
  const bool withMedia_, ownChat_, group_;
  const std::string undecoded_;
  std::unordered_map<std::string, std::string> contacts_, members_;
  std::optional<MediaResolver> avatars_;
};

// Steps the chat's rows through the reader in the given order, handing each message on.
Status walkChat(const fs::path& accountDir, std::string_view chatUser, bool withMedia, std::string_view order,
                std::optional<std::pair<int64_t, int64_t>> page, const std::function<Status(WeChatMessage&&)>& visit) {
  if (trimSpace(chatUser).empty()) return ok();
  auto found = findChatTableDB(accountDir, chatUser);
  if (!found) return ok();
  auto database = openSQLite(accountDir, found->dbPath);
  if (!database) return fail(std::move(database).error());
  auto st = database->prepare(messageQuery(found->table, order, page.has_value()));
  if (!st) return fail(std::move(st).error());
  if (page) {
    TRY(st->bind(1, page->first));
    TRY(st->bind(2, page->second));
  }
  RowReader reader(accountDir, chatUser, withMedia);
  while (true) {
    auto more = st->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) return ok();
    TRY(visit(reader.read(*st)));
  }
}

}  // namespace

Result<std::vector<WeChatMessage>> queryWeChatMessages(const fs::path& accountDir, std::string_view chatUser,
                                                       int64_t limit, int64_t offset, bool withMedia) {
  std::optional<std::pair<int64_t, int64_t>> page;
  if (limit >= 0)
    page.emplace(limit == 0 ? kDefaultMessagePage : std::min(limit, kMaxMessagePage), std::max<int64_t>(offset, 0));
  std::vector<WeChatMessage> out;
  TRY(walkChat(accountDir, chatUser, withMedia, proto::kMessageNewestFirst, page, [&](WeChatMessage&& m) {
    out.push_back(std::move(m));
    return ok();
  }));
  std::reverse(out.begin(), out.end());
  return out;
}

Result<int64_t> countWeChatMessages(const fs::path& accountDir, std::string_view chatUser) {
  if (trimSpace(chatUser).empty()) return int64_t{0};
  auto found = findChatTableDB(accountDir, chatUser);
  if (!found) return int64_t{0};
  auto database = openSQLite(accountDir, found->dbPath);
  if (!database) return fail(std::move(database).error());
  // The walk's own statement is prepared too: a table it cannot read fails here, before any file is written.
  if (auto walk = database->prepare(messageQuery(found->table, proto::kMessageOldestFirst, false)); !walk)
    return fail(std::move(walk).error());
  auto st = database->prepare(std::string(proto::kCountPrefix) + db::quoteIdentifier(found->table));
  if (!st) return fail(std::move(st).error());
  auto row = st->step();
  if (!row) return fail(std::move(row).error());
  return *row ? st->int64(0) : int64_t{0};
}

Status forEachWeChatMessage(const fs::path& accountDir, std::string_view chatUser, bool withMedia,
                            const std::function<Status(WeChatMessage&&)>& visit) {
  return walkChat(accountDir, chatUser, withMedia, proto::kMessageOldestFirst, std::nullopt, visit);
}

}  // namespace tovrax::extractors::wechat
