#include "extractors/messages.h"

#include <cerrno>
#include <sys/stat.h>

#include "app/catalogue.h"
#include "app/logging.h"
#include "export/names.h"
#include "extractors/messages_protocol.h"
#include "plist/plist.h"
#include "readers/frame.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBatch = 500;
constexpr int64_t kAppleEpoch = 978307200;
// Dates of older databases count seconds: anything this small cannot be nanoseconds of a
// message sent after 2001 plus a few minutes.
constexpr int64_t kSecondsBelow = 100000000000;

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += with.size()) s.replace(p, what.size(), with);
  return s;
}

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += i ? ",?" : "?";
  return s;
}

void warn(std::string_view msg, const Error& e) { app::logProcess(log::Level::warn, msg, {log::Attr("error", e)}); }

}  // namespace

fs::path messagesDatabasePath(const fs::path& root) {
  std::vector<std::string> parts(std::begin(sms::kDatabaseParts), std::end(sms::kDatabaseParts));
  return readers::readerPath(root, parts);
}

std::optional<StoredAttachment> storedAttachment(db::Database& d, int64_t id) {
  auto st = d.prepare(sms::kAttachmentByID);
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return StoredAttachment{st->text(0), st->text(1)};
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int64_t messageDateToUnix(int64_t stored) {
  if (stored > -kSecondsBelow && stored < kSecondsBelow) return stored + kAppleEpoch;
  return stored / 1000000000 + kAppleEpoch;
}

std::string attributedBodyText(ByteView blob) {
  std::string_view s(reinterpret_cast<const char*>(blob.data()), blob.size());
  size_t m = s.find(sms::kAttributedStringMarker);
  if (m == std::string_view::npos) return {};
  size_t p = s.find('+', m);
  if (p == std::string_view::npos || p + 1 >= s.size()) return {};
  uint8_t l = blob[p + 1];
  size_t len = 0, start = 0;
  if (l == 0x81) {
    if (s.size() < p + 4) return {};
    len = size_t(blob[p + 2]) | size_t(blob[p + 3]) << 8;
    start = p + 4;
  } else if (l == 0x82) {
    if (s.size() < p + 6) return {};
    len = size_t(blob[p + 2]) | size_t(blob[p + 3]) << 8 | size_t(blob[p + 4]) << 16 | size_t(blob[p + 5]) << 24;
    start = p + 6;
  } else {
    len = l;
    start = p + 2;
  }
  if (start > s.size()) return {};
  len = std::min(len, s.size() - start);
  return std::string(s.substr(start, len));
}

std::string stripObjectChars(std::string_view s) {
  std::string out(s);
  out = replaceAll(std::move(out), "\xEF\xBF\xBC", "");  // U+FFFC
  out = replaceAll(std::move(out), "\xEF\xBF\xBD", "");  // U+FFFD
  return std::string(exporter::trimSpace(out));
}

bool looksLikeAddress(std::string_view s) {
  if (s.empty()) return false;
  if (s.find('@') != std::string_view::npos) return true;
  int digits = 0;
  bool letter = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits++;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
  }
  if (s.find('-') != std::string_view::npos && letter) return false;
  return digits >= 3;
}

std::string pluginAppLabel(std::string_view id) {
  std::string_view t = exporter::trimSpace(id);
  if (auto p = t.rfind(':'); p != std::string_view::npos) t = exporter::trimSpace(t.substr(p + 1));
  if (t.empty()) return {};
  for (const auto& p : sms::kPluginLabels)
    if (p.id == t) return app::Localize(p.label);
  return std::string(t);
}

std::string attachmentSourceApp(ByteView blob) {
  if (blob.empty()) return {};
  plist::ValuePtr v;
  auto [format, st] = plist::DecodePlistBytes(blob, v);
  if (!st || !v || !v->isDict()) return {};
  plist::ValuePtr name = v->get("name");
  if (!name || !name->isString()) return {};
  return std::string(exporter::trimSpace(name->str()));
}

bool tableHasColumn(db::Database& d, std::string_view table, std::string_view column) {
  auto st = d.prepare(sms::kColumnProbe);
  if (!st || !st->bind(1, table) || !st->bind(2, column)) return false;
  auto row = st->step();
  return row && *row && st->int64(0) > 0;
}

std::map<int64_t, std::string> queryHandles(db::Database& d, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::string> out;
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    size_t n = std::min(kBatch, ids.size() - at);
    std::string sql = std::string(sms::kHandleQueryHead) + placeholders(n) + std::string(sms::kHandleQueryTail);
    auto st = d.prepare(sql);
    if (!st) {
      warn(sms::kHandleQueryWarning, st.error());
      return out;
    }
    for (size_t i = 0; i < n; i++) (void)st->bind(int(i + 1), ids[at + i]);
    while (true) {
      auto row = st->step();
      if (!row) {
        warn(sms::kHandleQueryWarning, row.error());
        return out;
      }
      if (!*row) break;
      std::string addr = st->text(1);
      if (addr.empty()) continue;
      out.emplace(st->int64(0), std::move(addr));  // the first address seen wins
    }
  }
  return out;
}

std::map<int64_t, std::vector<MessageAttachment>> queryMessages(db::Database& d, const fs::path& root,
                                                                const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<MessageAttachment>> out;
  if (ids.empty()) return out;
  std::string head(sms::kAttachmentQueryHead);
  head = replaceAll(std::move(head), "{attribution}",
                    tableHasColumn(d, sms::kAttachmentTable, sms::kAttributionColumn) ? "a.attribution_info" : "x''");
  head = replaceAll(std::move(head), "{sticker}",
                    tableHasColumn(d, sms::kAttachmentTable, sms::kStickerColumn) ? "a.is_sticker" : "0");
  auto failed = [&](const Error& e) {
    if (!readers::errorHasPhrase(e, sms::kExpectedAttachmentErrors)) warn(sms::kAttachmentQueryWarning, e);
  };
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    size_t n = std::min(kBatch, ids.size() - at);
    auto st = d.prepare(head + placeholders(n) + std::string(sms::kAttachmentQueryTail));
    if (!st) {
      failed(st.error());
      return out;
    }
    for (size_t i = 0; i < n; i++) (void)st->bind(int(i + 1), ids[at + i]);
    while (true) {
      auto row = st->step();
      if (!row) {
        failed(row.error());
        return out;
      }
      if (!*row) break;
      MessageAttachment a;
      a.id = st->int64(1);
      std::string stored = st->text(2);
      a.mimeType = st->text(3);
      std::string_view trimmedPath = exporter::trimSpace(stored);
      if (!trimmedPath.empty()) {
        auto slash = trimmedPath.rfind('/');
        std::string_view last = slash == std::string_view::npos ? trimmedPath : trimmedPath.substr(slash + 1);
        last = exporter::trimSpace(last);
        if (last != ".") a.filename = std::string(last);
      }
      std::string treePath = backupPathForDevicePath(root, stored);
      if (!treePath.empty()) {
        a.kind = attachmentMediaKind(root, treePath, a.mimeType);
      } else {
        // No file is opened for a path that leaves the tree: the type and the extension decide.
        a.kind = attachmentKindByName(stored, a.mimeType);
      }
      if (st->int64(5) != 0 && a.kind != "image") a.kind = "sticker";
      a.isImage = a.kind == "image";
      a.sourceApp = attachmentSourceApp(st->blob(4));
      out[st->int64(0)].push_back(std::move(a));
    }
  }
  return out;
}

void fixLinkPreview(BackupMessage& m) {
  if (!m.richLink) return;
  LinkPreview& p = *m.richLink;
  const int64_t n = static_cast<int64_t>(m.attachments.size());
  if (p.iconIndex >= 0 && p.iconIndex < n && m.attachments[p.iconIndex].isImage)
    p.iconID = m.attachments[p.iconIndex].id;
  for (int64_t i : p.cardIndexes)
    if (i >= 0 && i < n) m.attachments[i].cardAsset = true;
  p.iconIndex = 0;
  p.cardIndexes.clear();
}

Result<std::vector<BackupMessage>> readMessages(const fs::path& root) {
  fs::path path = messagesDatabasePath(root);
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::vector<BackupMessage>{};
  db::Database d = TRY(db::openSQLiteReadOnly(path, root));

  std::string sql(sms::kMessageQuery);
  sql = replaceAll(std::move(sql), "{own}",
                   tableHasColumn(d, sms::kMessageTable, sms::kOwnAddressColumn) ? "m.destination_caller_id" : "''");
  sql = replaceAll(std::move(sql), "{payload}",
                   tableHasColumn(d, sms::kMessageTable, sms::kPayloadColumn) ? "m.payload_data" : "x''");
  auto st = TRY(d.prepare(sql));

  std::vector<BackupMessage> out;
  std::vector<int64_t> all, withoutPeer;
  while (true) {
    bool more = TRY(st.step());
    if (!more) break;
    // Every column may be NULL (a text kept only in the attributed body, a message of attachments
    // alone): NULL reads as empty, and the row is kept.
    BackupMessage m;
    m.id = st.int64(0);
    Bytes payload = st.blob(9);
    m.richLink = linkPreviewFromPayload(payload);
    if (!m.richLink) m.richTitle = richTitleFromPayload(payload);
    std::string text = st.text(1);
    Bytes body = st.blob(2);
    if (text.empty() && !body.empty()) text = attributedBodyText(body);
    m.text = stripObjectChars(text);
    m.isFromMe = st.int64(4) == 1;
    m.date = messageDateToUnix(st.int64(3));
    m.service = st.text(5);
    std::string peer = st.text(6);
    std::string own = st.text(7);
    if (!looksLikeAddress(own)) own.clear();
    m.peer = peer;
    m.sender = m.isFromMe ? own : peer;
    m.receiver = m.isFromMe ? peer : own;
    m.pluginApp = pluginAppLabel(st.text(8));
    all.push_back(m.id);
    if (peer.empty()) withoutPeer.push_back(m.id);
    out.push_back(std::move(m));
  }
  st = db::Statement();

  auto handles = queryHandles(d, withoutPeer);
  auto attachments = queryMessages(d, root, all);
  for (auto& m : out) {
    if (m.peer.empty()) {
      if (auto it = handles.find(m.id); it != handles.end() && !it->second.empty()) {
        m.peer = it->second;
        (m.isFromMe ? m.receiver : m.sender) = it->second;
      }
    }
    if (auto it = attachments.find(m.id); it != attachments.end()) m.attachments = std::move(it->second);
    fixLinkPreview(m);
  }
  return out;
}

app::ResultEnvelope MessagesReader::ReadUnbackSMS(std::string unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return readers::readerEnvelope(readMessages(unbackPath));
}

app::ResultEnvelope MessagesReader::ReadUnbackSMSAttachment(std::string unbackPath, int64_t id) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto d = db::openSQLiteReadOnly(messagesDatabasePath(unbackPath), unbackPath);
  if (!d) return app::TranslateError(d.error());
  auto stored = storedAttachment(*d, id);
  if (!stored) return app::success("");
  std::string treePath = backupPathForDevicePath(unbackPath, stored->devicePath);
  if (treePath.empty()) return app::success("");
  return app::success(attachmentDataURL(unbackPath, treePath, stored->type));
}

}  // namespace tovrax::extractors
