// The chat list and the message pages: rows to messages, kinds, system events, calls and the
// merge of a live photo's picture with its clip.
#include <algorithm>

#include "base/text.h"
#include "extractors/whatsapp/internal.h"
#include "extractors/whatsapp/whatsapp.h"
#include "extractors/whatsapp/whatsapp_protocol.h"

namespace tovrax::extractors::whatsapp {

namespace {

struct Kept {
  WhatsAppMessage message;
  int64_t mediaSeconds = 0;
};

}  // namespace

Result<std::vector<WhatsAppChat>> queryWhatsAppChats(const fs::path& root) {
  std::vector<WhatsAppChat> chats;
  auto container = whatsAppContainerPath(root);
  if (!container) return chats;
  TRY(container->own);
  db::Database d = TRY(db::openSQLiteReadOnly(container->chatDB, container->root));
  db::Statement st = TRY(d.prepare(proto::kChatListQuery));
  const fs::path profile = whatsAppProfileDir(container->dir);
  while (true) {
    bool more = TRY(st.step());
    if (!more) break;
    WhatsAppChat c;
    c.JID = st.text(0);
    c.Name = cleanWhatsAppName(st.text(1));
    if (c.Name.empty()) c.Name = c.JID;
    c.IsGroup = isGroupJID(c.JID);
    c.LastTime = whatsAppUnixTime(st.real(2));
    c.MessageCount = st.int64(3);
    c.LastMessageType = st.int64(5);
    c.LastMessage = trimWhatsAppText(st.text(4));
    if (c.LastMessageType == proto::kTypeGroupEvent)
      c.LastMessage = st.int64(6) == proto::kEventSubject ? groupSubjectFromJSON(c.LastMessage) : std::string();
    c.AvatarDataURL = whatsAppAvatarDataURL(profile, c.JID);
    chats.push_back(std::move(c));
  }
  return chats;
}

std::string whatsAppMessageKind(int64_t type, std::string_view text, std::string_view mediaPath) {
  auto fallback = [&]() -> std::string {
    if (!text.empty()) return "text";
    if (!mediaPath.empty()) return std::string(kAttachmentKind);
    return {};
  };
  switch (type) {
    case proto::kTypeText:
    case proto::kTypeLink: return text.empty() ? fallback() : "text";
    case proto::kTypeImage: return "image";
    case proto::kTypeVideo:
    case proto::kTypeGif: return "video";
    case proto::kTypeAudio: return "audio";
    case proto::kTypeSticker: return mediaPath.empty() ? fallback() : "sticker";
    case proto::kTypeCall: return "call";
    default: return fallback();
  }
}

bool classifyWhatsAppMessage(WhatsAppMessage& m, int64_t eventType, std::string_view actorJID,
                             const std::unordered_map<std::string, std::string>& names, const WhatsAppCallRow* call) {
  m.Text = trimWhatsAppText(m.Text);
  if (m.Type == proto::kTypeHidden || m.Type == proto::kTypeHidden2) return false;
  if (m.Type == proto::kTypeGroupEvent) {
    if (eventType == proto::kEventSubject) {
      std::string subject = groupSubjectFromJSON(m.Text);
      if (subject.empty()) return false;
      m.Kind = "system";
      m.SystemEvent = "group_welcome";
      m.EventSubject = std::move(subject);
      m.Text.clear();
      return true;
    }
    if (eventType == proto::kEventJoined) {
      m.Kind = "system";
      m.SystemEvent = "member_joined";
      auto it = names.find(std::string(actorJID));
      m.EventActor = it == names.end() ? std::string() : cleanWhatsAppName(it->second);
      if (m.EventActor.empty()) m.EventActor = jidUser(actorJID);
      m.Text.clear();
      return !m.EventActor.empty();
    }
    return false;
  }
  if (m.Type == proto::kTypeCall) {
    m.Kind = "call";
    m.CallIncoming = !m.FromMe;
    if (call) {
      m.CallIncoming = call->Incoming;
      m.CallMissed = call->Missed;
      m.CallVideo = call->Video;
      m.CallDuration = call->Duration;
    }
    m.Text.clear();
    return true;
  }
  m.Kind = whatsAppMessageKind(m.Type, m.Text, m.MediaPath);
  return !m.Kind.empty();
}

bool isLivePhotoMotion(int64_t n, const WhatsAppMessage& m) {
  return m.Kind == "video" && detail::lowerExtension(m.MediaPath) == ".mov" && n >= 1 && n <= 3;
}

bool isLivePhotoPair(int64_t n, const WhatsAppMessage& a, const WhatsAppMessage& b) {
  if (a.Kind != "image" || a.MediaPath.empty() || !isLivePhotoMotion(n, b)) return false;
  if (a.FromMe != b.FromMe || a.SenderJID != b.SenderJID) return false;
  int64_t gap = b.Time - a.Time;
  return gap >= 0 && gap <= 5;
}

namespace {

// What a chat's row reads need besides the row: the chat, its names and its calls.
struct ChatRows {
  std::string chat;
  bool group = false;
  std::unordered_map<std::string, std::string> names;
  std::unordered_map<std::string, WhatsAppCallRow> calls;
};

ChatRows chatRows(const fs::path& root, const Container& container, std::string chat) {
  ChatRows c;
  c.group = isGroupJID(chat);
  c.chat = std::move(chat);
  c.names = whatsAppNameMap(container.chatDB);
  for (auto& r : queryWhatsAppCallRows(root)) c.calls[r.CallID] = std::move(r);
  return c;
}

// The message of the current row, none when it is not shown.
std::optional<Kept> readMessageRow(const db::Statement& st, const ChatRows& c) {
  WhatsAppMessage m;
  m.ID = st.int64(0);
  m.Text = detail::cutTrailingNuls(st.text(1));
  m.Time = whatsAppUnixTime(st.real(2));
  m.FromMe = st.int64(3) != 0;
  m.Type = st.int64(4);
  m.MediaPath = st.text(6);
  m.ThumbPath = st.text(7);
  if (m.ThumbPath.empty()) m.ThumbPath = st.text(8);
  if (!m.FromMe) {
    m.SenderJID = c.group ? st.text(5) : c.chat;
    auto it = c.names.find(m.SenderJID);
    m.SenderName = it != c.names.end() && !it->second.empty() ? it->second : jidUser(m.SenderJID);
  }
  std::string callID = st.text(12);
  auto call = callID.empty() ? c.calls.end() : c.calls.find(callID);
  if (!classifyWhatsAppMessage(m, st.int64(10), st.text(11), c.names, call == c.calls.end() ? nullptr : &call->second))
    return std::nullopt;
  return Kept{std::move(m), st.int64(9)};
}

}  // namespace

Result<WhatsAppMessagePage> queryWhatsAppMessages(const fs::path& root, std::string_view jid, int64_t limit,
                                                  int64_t offset) {
  if (offset < 0) offset = 0;
  WhatsAppMessagePage page;
  page.NextOffset = offset;
  std::string chat = trimSpace(jid);
  if (chat.empty()) return page;
  auto container = whatsAppContainerPath(root);
  if (!container) return page;
  TRY(container->own);
  auto d = db::openSQLiteReadOnly(container->chatDB, container->root);
  if (!d) return fail(std::move(d).error());

  const ChatRows rows = chatRows(root, *container, chat);
  std::string sql = std::string(proto::kMessageSelect) + std::string(proto::kNewestFirst);
  if (limit > 0) sql += proto::kMessagePaging;
  db::Statement st = TRY(d->prepare(sql));
  TRY(st.bind(1, chat));
  if (limit > 0) {
    TRY(st.bind(2, limit + 1));
    TRY(st.bind(3, offset));
  }
  std::vector<Kept> kept;
  int64_t consumed = 0;
  bool lastKept = false;
  while (true) {
    bool more = TRY(st.step());
    if (!more) break;
    if (limit > 0 && consumed == limit) {
      page.HasMore = true;
      break;
    }
    consumed++;
    lastKept = false;
    auto k = readMessageRow(st, rows);
    if (!k) continue;
    kept.push_back(std::move(*k));
    lastKept = true;
  }
  // A clip that would end the page waits for the next one, where its picture is.
  if (page.HasMore && lastKept && consumed > 1 && isLivePhotoMotion(kept.back().mediaSeconds, kept.back().message)) {
    kept.pop_back();
    consumed--;
  }
  page.NextOffset = offset + consumed;
  std::reverse(kept.begin(), kept.end());
  for (auto& k : kept) {
    if (!page.Messages.empty() && isLivePhotoPair(k.mediaSeconds, page.Messages.back(), k.message)) {
      page.Messages.back().Kind = "live";
      page.Messages.back().MotionPath = std::move(k.message.MediaPath);
      continue;
    }
    page.Messages.push_back(std::move(k.message));
  }
  return page;
}

namespace {

// A chat's messages, oldest first, ready to step.
struct ChatCursor {
  Container container;
  std::string chat;
  db::Database d;
  db::Statement st;
};

// None when there is nothing to read (a blank JID, no container).
Result<std::optional<ChatCursor>> openChatCursor(const fs::path& root, std::string_view jid) {
  std::string chat = trimSpace(jid);
  if (chat.empty()) return std::optional<ChatCursor>();
  auto container = whatsAppContainerPath(root);
  if (!container) return std::optional<ChatCursor>();
  TRY(container->own);
  db::Database d = TRY(db::openSQLiteReadOnly(container->chatDB, container->root));
  db::Statement st = TRY(d.prepare(std::string(proto::kMessageSelect) + std::string(proto::kOldestFirst)));
  TRY(st.bind(1, chat));
  return std::optional<ChatCursor>(ChatCursor{std::move(*container), std::move(chat), std::move(d), std::move(st)});
}

}  // namespace

Status checkWhatsAppChat(const fs::path& root, std::string_view jid) {
  auto cursor = TRY(openChatCursor(root, jid));
  if (cursor) (void)TRY(cursor->st.step());
  return ok();
}

Status forEachWhatsAppMessage(const fs::path& root, std::string_view jid,
                              const std::function<Status(WhatsAppMessage&&)>& visit) {
  auto cursor = TRY(openChatCursor(root, jid));
  if (!cursor) return ok();
  const ChatRows rows = chatRows(root, cursor->container, cursor->chat);
  db::Statement& st = cursor->st;
  // One message is held back: the clip of a live photo follows its picture and merges into it.
  std::optional<WhatsAppMessage> held;
  while (TRY(st.step())) {
    auto k = readMessageRow(st, rows);
    if (!k) continue;
    if (held && isLivePhotoPair(k->mediaSeconds, *held, k->message)) {
      held->Kind = "live";
      held->MotionPath = std::move(k->message.MediaPath);
      continue;
    }
    if (held) TRY(visit(std::move(*held)));
    held = std::move(k->message);
  }
  if (held) TRY(visit(std::move(*held)));
  return ok();
}

}  // namespace tovrax::extractors::whatsapp
