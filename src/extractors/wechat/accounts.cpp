// Accounts of the tree, one account's conversations, and chat-room members and titles.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "app/catalogue.h"
#include "base/text.h"
#include "extractors/callbacks.h"
#include "extractors/wechat/text_internal.h"
#include "extractors/wechat/wechat.h"
#include "extractors/wechat/wechat_protocol.h"
#include "tables/tables.h"

namespace tovrax::extractors::wechat {
namespace {

using text::lower;

// The room's member data as text: decoded when it is a frame that decodes, else as stored.
std::optional<std::string> roomData(const fs::path& accountDir, std::string_view room) {
  if (!isChatRoom(room)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(contactDBPath(accountDir), ec)) return std::nullopt;
  auto d = openSQLite(accountDir, contactDBPath(accountDir));
  if (!d) return std::nullopt;
  auto st = d->prepare(proto::kRoomDataQuery);
  if (!st || !st->bind(1, room)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  Bytes blob = st->blob(0);
  Decoded dec = zstdDecodeIfFramed(blob);
  return std::string(dec.data.begin(), dec.data.end());
}

}  // namespace

Result<std::vector<Account>> listAccounts(const fs::path& root) {
  std::vector<Account> out;
  fs::path dir = accountsDir(root);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    return fail(Error("wechat: cannot list accounts: " + ec.message()));
  }
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error("wechat: cannot list accounts: " + ec.message()));
    std::error_code tec;
    if (it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!isAccountName(name)) continue;
    auto accountDir = resolveAccountDir(root, name);
    if (!accountDir) continue;
    Account a;
    a.id = name;
    a.relativePath = std::string(proto::kAppsDir) + "/" + std::string(proto::kContainer) + "/" +
                     std::string(proto::kAccountsDir) + "/" + name;
    a.contactCount = countTableRows(*accountDir, contactDBPath(*accountDir), proto::kFriendTable);
    a.conversationCount = countTableRows(*accountDir, sessionDBPath(*accountDir), proto::kSessionTable);
    a.messageCount = countMessages(*accountDir);
    if (a.contactCount <= 0 && a.conversationCount <= 0 && a.messageCount <= 0) continue;
    a.avatarDataURL = accountAvatar(*accountDir, name);
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), byAccountMessageCount);
  fillAccountNames(root, out);
  return out;
}

void fillAccountNames(const fs::path& root, std::vector<Account>& accounts) {
  if (accounts.size() < 2) return;
  std::unordered_map<std::string, size_t> pending;
  for (size_t i = 0; i < accounts.size(); i++) pending[accounts[i].id] = i;
  for (const auto& acc : accounts) {
    if (pending.empty()) break;
    auto dir = resolveAccountDir(root, acc.id);
    if (!dir) continue;
    std::error_code ec;
    if (!fs::exists(contactDBPath(*dir), ec)) continue;
    auto d = openSQLite(*dir, contactDBPath(*dir));
    if (!d) continue;
    auto st = d->prepare(proto::kContactNamesQuery);
    if (!st) continue;
    while (!pending.empty()) {
      auto more = st->step();
      if (!more || !*more) break;
      auto p = pending.find(md5Hex(st->text(0)));
      if (p == pending.end()) continue;
      auto n = contactNameFields(st->blob(1));
      std::string name = !n.nickName.empty() ? n.nickName : n.remark;
      if (name.empty()) continue;
      accounts[p->second].name = name;
      pending.erase(p);
    }
  }
}

bool isSystemChat(std::string_view user) {
  std::string u = lower(user);
  return u.empty() || u.starts_with(tables::weChatOfficialAccountPrefix) || tables::chatSystemAccounts().count(u);
}

SessionsResult querySessions(const fs::path& accountDir, const std::string& accountId, MediaResolver* resolver) {
  std::optional<MediaResolver> own;
  if (!resolver) resolver = &own.emplace(accountDir, accountId);
  SessionsResult out;
  auto contacts = queryContacts(accountDir, accountId, resolver);
  const auto& known = contacts.contacts.byName;
  auto q = text::openQuery(accountDir, sessionDBPath(accountDir), proto::kSessionQuery);
  if (!q) {
    out.status = fail(std::move(q).error());
    return out;
  }
  if (!*q) return out;
  db::Statement* st = &(*q)->statement;
  auto tables = listMessageDBs(accountDir);
  while (true) {
    auto more = st->step();
    if (!more) {
      out.status = fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    Conversation c;
    c.username = st->text(0);
    if (isSystemChat(c.username)) continue;
    c.unreadCount = st->int64(1);
    c.lastTime = st->int64(2);
    c.displayName = c.username;
    if (auto k = known.find(c.username); k != known.end()) {
      if (!k->second.displayName.empty()) c.displayName = k->second.displayName;
      c.alias = k->second.alias;
      c.avatarDataURL = k->second.avatarDataURL;
      c.headImgURL = k->second.headImgURL;
    }
    if (isChatRoom(c.username) && (c.displayName.empty() || c.displayName == c.username))
      if (std::string t = chatRoomTitle(accountDir, c.username, known); !t.empty()) c.displayName = t;
    if (isOwner(accountDir, c.username)) c.displayName = app::Localize("export_wechat_me");
    if (c.avatarDataURL.empty()) c.avatarDataURL = resolver->userAvatarDataURL(c.username);
    // The shard listing is read once for the whole list rather than once per chat.
    if (tables) {
      std::string want = std::string(proto::kChatTablePrefix) + md5Hex(c.username);
      for (const auto& t : *tables)
        if (t.table == want) {
          c.messageCount = countTableRows(accountDir, t.dbPath, t.table);
          break;
        }
    }
    out.list.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> chatRoomMemberIDs(const fs::path& accountDir, std::string_view room) {
  std::vector<std::string> out;
  auto text = roomData(accountDir, room);
  if (!text) return out;
  re2::StringPiece in(*text);
  std::string id;
  while (RE2::FindAndConsume(&in, tables::chatRoomNamePattern2(), &id)) out.push_back(id);
  return out;
}

std::unordered_map<std::string, std::string> chatRoomMemberNames(const fs::path& accountDir, std::string_view room) {
  std::unordered_map<std::string, std::string> out;
  auto text = roomData(accountDir, room);
  if (!text) return out;
  if (tables::chatRoomNamePattern().NumberOfCapturingGroups() != 2) return out;
  re2::StringPiece in(*text);
  std::string id, shown;
  while (RE2::FindAndConsume(&in, tables::chatRoomNamePattern(), &id, &shown)) {
    std::string name = cleanDisplayText(decodeHtmlEntities(shown));
    if (!name.empty()) out[id] = name;
  }
  return out;
}

std::string chatRoomTitle(const fs::path& accountDir, std::string_view room,
                          const std::unordered_map<std::string, Contact>& contacts) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& id : chatRoomMemberIDs(accountDir, room)) {
    if (names.size() >= 12) break;
    if (id.empty() || taken.count(id) || isOwner(accountDir, id)) continue;
    taken.insert(id);
    auto k = contacts.find(id);
    names.push_back(k != contacts.end() && !k->second.displayName.empty() ? k->second.displayName : id);
  }
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += "\u3001";
    out += n;
  }
  return out;
}

}  // namespace tovrax::extractors::wechat
