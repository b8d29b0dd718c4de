#include "extractors/chat_export/wechat_export.h"

#include <ctime>
#include <set>

#include "app/catalogue.h"
#include "base/files.h"
#include "db/paths.h"
#include "export/chat_export.h"
#include "export/dataurl.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "export/rows.h"
#include "export/table_file.h"
#include "export/xlsx.h"
#include "extractors/chat_export/chat_labels.h"
#include "extractors/chat_export/export_common.h"
#include "extractors/voice/voice.h"
#include "extractors/wechat/chat_export.h"

namespace tovrax::extractors::chatexport {

using exporter::ExportMediaFolder;

namespace {

using detail::copyUnderRoot;
using detail::fileUnderRoot;
using detail::localizedFailure;
using detail::nowText;

struct ChatContext {
  fs::path accountDir;
  std::string accountId, title;
  std::string peerAvatar, ownAvatar;  // data URLs
};

ChatContext chatContext(const fs::path& accountDir, std::string_view accountId, std::string_view user) {
  ChatContext c{accountDir, std::string(accountId), std::string(user), {}, {}};
  wechat::MediaResolver resolver(accountDir, c.accountId);
  c.peerAvatar = resolver.userAvatarDataURL(user);
  auto sessions = wechat::querySessions(accountDir, c.accountId, &resolver);
  for (const auto& s : sessions.list) {
    if (s.username != user) continue;
    if (!s.displayName.empty()) c.title = s.displayName;
    if (!s.avatarDataURL.empty()) c.peerAvatar = s.avatarDataURL;
    break;
  }
  c.ownAvatar = resolver.accountAvatarDataURL();
  return c;
}

void appendDiv(std::string& out, std::string_view cls, std::string_view text) {
  out += "<div class=\"";
  out += cls;
  out += "\">";
  appendEscaped(out, text);
  out += "</div>";
}

app::ResultEnvelope exportWeChatHTML(const ChatContext& c, std::string_view user, size_t count,
                                     const WeChatMessageSource& source) {
  std::string name = "wechat_" + safeFileName(user) + "_" + exporter::fileStamp() + ".html";
  auto path = exporter::chooseChatExportPath(name, "export_wechat_messages_doc_title", "export_html_filter", "html");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder folder = ExportMediaFolder::besideFile(*path);
  WeChatPageMedia media(c.accountDir, folder);
  auto peer = media.savePicture(c.peerAvatar, "avatars", "peer");
  if (!peer) return app::TranslateError(peer.error());
  auto own = media.savePicture(c.ownAvatar, "avatars", "me");
  if (!own) return app::TranslateError(own.error());
  auto file = AtomicFile::create(*path, 0644);
  if (!file) return app::TranslateError(file.error());
  Status st = renderWeChatHTML(c.accountDir, c.title, user, *peer, *own, count, source, media, nowText(),
                               [&](std::string_view piece) { return file->write(piece); });
  if (st) st = file->commit();
  if (!st) return app::TranslateError(st.error());
  return app::success(*path);
}

app::ResultEnvelope exportWeChatXLSX(const ChatContext& c, std::string_view user,
                                     const std::vector<WeChatMessage>& messages) {
  std::string name = "wechat_" + safeFileName(user) + "_" + exporter::fileStamp() + ".xlsx";
  auto path = exporter::chooseChatExportPath(name, "export_wechat_messages_title", "export_xlsx_filter", "xlsx");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder folder = ExportMediaFolder::besideFile(*path);
  wechat::MediaResolver resolver(c.accountDir, c.accountId);
  exporter::XlsxSheet sheet;
  sheet.Name = exporter::sanitizeSheetName(c.title);
  sheet.Header = exporter::localizedHeaders({"export_time", "export_direction", "export_type", "export_sender",
                                             "export_wechat_sender_avatar", "export_wechat_avatar_image",
                                             "export_content", "export_wechat_media", "export_wechat_media_image"});
  sheet.Header.emplace_back(kWeChatIDHeading);
  sheet.Header.emplace_back(kWeChatServerIDHeading);
  using Avatar = detail::SheetAvatar;
  std::map<std::string, Avatar> avatars;
  for (size_t i = 0; i < messages.size(); i++) {
    const auto& m = messages[i];
    const int64_t row = static_cast<int64_t>(i) + 2;
    std::string key = m.isFromMe ? c.accountId : (m.senderUsername.empty() ? std::string(user) : m.senderUsername);
    auto it = avatars.find(key);
    if (it == avatars.end()) {
      Avatar a;
      std::tie(a.bytes, a.ext) = m.isFromMe ? exporter::decodeDataURL(c.ownAvatar) : resolver.userAvatarBytes(key);
      if (!a.bytes.empty()) {
        auto saved = folder.Save("avatars", safeFileName(key) + a.ext, a.bytes);
        if (!saved) return app::TranslateError(saved.error());
        a.path = *saved;
      }
      it = avatars.emplace(key, std::move(a)).first;
    }
    const Avatar& avatar = it->second;
    std::vector<std::string> paths;
    Bytes picture;
    std::string pictureExt;
    if (fileUnderRoot(c.accountDir, m.mediaPath)) {
      std::tie(picture, pictureExt) = whatsapp::readImageFileChecked(c.accountDir, m.mediaPath);
      if (!picture.empty()) {
        auto saved = folder.Save("media", std::to_string(m.id) + pictureExt, picture);
        if (!saved) return app::TranslateError(saved.error());
        paths.push_back(*saved);
      }
    }
    for (const std::string* rel : {&m.videoPath, &m.motionPath}) {
      auto copied = copyUnderRoot(folder, c.accountDir, *rel);
      if (!copied) return app::TranslateError(copied.error());
      if (!copied->empty()) paths.push_back(*copied);
    }
    if (!m.voicePath.empty()) {
      auto voice = voice::exportMediaFile(&folder, c.accountDir, m.voicePath);
      if (!voice) return app::TranslateError(voice.error());
      if (!voice->empty()) paths.push_back(*voice);
    }
    std::string mediaCell;
    for (const auto& p : paths) mediaCell += (mediaCell.empty() ? "" : "\n") + p;
    const std::string pictureFormat = picture.empty() ? "" : sheetImageExt(pictureExt);
    std::string content = m.content;
    if (m.type == 3 && !pictureFormat.empty()) content.clear();
    sheet.Rows.push_back({exporter::formatDateTime(m.createTime), wechat::weChatDirectionLabel(m), m.typeLabel,
                          wechat::weChatSenderLabel(m, c.title), avatar.path, "", content, mediaCell, "",
                          std::to_string(m.id), std::to_string(m.serverId)});
    const std::string avatarFormat = avatar.bytes.empty() ? "" : sheetImageExt(avatar.ext);
    if (!avatarFormat.empty()) {
      sheet.Images.push_back({row, 5, avatarFormat, avatar.bytes, ""});
      sheet.RowHeights[row] = 84;
    }
    if (!pictureFormat.empty()) {
      sheet.Images.push_back({row, 8, pictureFormat, std::move(picture), ""});
      sheet.RowHeights[row] = 84;
    }
  }
  if (auto st = exporter::writeXLSX(*path, {sheet}); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

constexpr std::string_view kChatFormatsWeChat[] = {"csv", "txt", "json", "sql", "excel", "html"};
constexpr std::string_view kContactFormats[] = {"csv", "txt", "json", "sql", "excel"};

template <size_t N>
bool oneOf(const std::string_view (&list)[N], std::string_view word) {
  for (auto f : list)
    if (f == word) return true;
  return false;
}

}  // namespace

Result<std::string> WeChatPageMedia::savePicture(std::string_view dataURL, std::string_view sub,
                                                 std::string_view prefix) {
  if (dataURL.empty()) return std::string();
  // Keyed by a digest: a chat's pictures as data URLs would otherwise be held twice.
  std::string key = wechat::md5Hex(dataURL) + ":" + std::to_string(dataURL.size());
  if (auto it = saved_.find(key); it != saved_.end()) return it->second;
  auto [bytes, ext] = exporter::decodeDataURL(dataURL);
  if (bytes.empty()) return saved_[key] = "";
  counter_++;
  std::string path = TRY(media_.Save(sub, std::string(prefix) + std::to_string(counter_) + ext, bytes));
  return saved_[key] = path;
}

Status WeChatPageMedia::rewrite(WeChatMessage& m) {
  m.senderAvatarDataURL = TRY(savePicture(m.senderAvatarDataURL, "avatars", "sender"));
  m.mediaDataURL = TRY(savePicture(m.mediaDataURL, "media", "media"));
  if (!m.videoPath.empty()) m.videoPath = TRY(copyUnderRoot(media_, accountDir_, m.videoPath));
  if (!m.voicePath.empty()) m.voicePath = TRY(voice::exportMediaFile(&media_, accountDir_, m.voicePath));
  if (!m.motionPath.empty()) m.motionPath = TRY(copyUnderRoot(media_, accountDir_, m.motionPath));
  return ok();
}

Status renderWeChatHTML(const fs::path&, std::string_view title, std::string_view chatUser, std::string_view peerAvatar,
                        std::string_view ownAvatar, size_t count, const WeChatMessageSource& source,
                        WeChatPageMedia& media, std::string_view exportedAt, const PageSink& sink) {
  const bool group = wechat::isChatRoom(chatUser);
  std::string out;
  out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  appendEscaped(out, title);
  out += "</title><style>";
  out += kWhatsAppPageStyle;
  out += "</style></head><body><div class=\"wrap\"><div class=\"header\">";
  writeAvatarHTML(out, peerAvatar, title, "avatar");
  out += "<div class=\"title\"><h1>";
  appendEscaped(out, title);
  out += "</h1>";
  appendDiv(out, "jid", chatUser);
  out += "</div></div><div class=\"meta\">";
  appendEscaped(out, app::Localize("export_whatsapp_exported_at"));
  out += ": ";
  appendEscaped(out, exportedAt);
  out += "\u3000";
  appendEscaped(out, app::Localize("export_whatsapp_message_count"));
  out += ": " + std::to_string(count) + "</div><div class=\"messages\">\n";
  constexpr size_t kFlushAt = 64 * 1024;
  TRY(source([&](WeChatMessage&& m) -> Status {
    TRY(media.rewrite(m));
    out += m.isFromMe ? "<div class=\"msg me\">" : "<div class=\"msg\">";
    appendDiv(out, "msg-time", exporter::formatDateTime(m.createTime));
    out += "<div class=\"msg-row\">";
    if (m.isFromMe) {
      writeAvatarHTML(out, ownAvatar, app::Localize("export_wechat_me"), "avatar sm");
    } else {
      std::string_view src = !m.senderAvatarDataURL.empty() ? std::string_view(m.senderAvatarDataURL)
                             : group                        ? std::string_view()
                                                            : peerAvatar;
      std::string_view name = !m.senderName.empty() ? std::string_view(m.senderName) : group ? "?" : title;
      writeAvatarHTML(out, src, name, "avatar sm");
    }
    out += "<div class=\"msg-main\">";
    if (!m.isFromMe && group) {
      std::string_view who = !m.senderName.empty() ? m.senderName : m.senderUsername;
      if (!who.empty()) appendDiv(out, "sender", who);
    }
    const bool hasMedia = !m.mediaDataURL.empty() || !m.videoPath.empty() || !m.voicePath.empty();
    const bool mediaType = m.type == 3 || m.type == 43 || m.type == 34;
    std::string_view shown = hasMedia && mediaType ? std::string_view() : std::string_view(m.content);
    out += hasMedia && shown.empty() ? "<div class=\"bubble media\">" : "<div class=\"bubble\">";
    appendDiv(out, "content", shown);
    if (!m.videoPath.empty()) {
      out += "<video class=\"thumb\" controls preload=\"metadata\"";
      if (!m.mediaDataURL.empty()) {
        out += " poster=\"";
        appendEscaped(out, m.mediaDataURL);
        out += '"';
      }
      out += " src=\"";
      appendEscaped(out, m.videoPath);
      out += "\"></video>";
    } else if (!m.mediaDataURL.empty()) {
      out += "<img class=\"thumb\" src=\"";
      appendEscaped(out, m.mediaDataURL);
      out += "\" alt=\"\">";
    }
    if (!m.voicePath.empty()) {
      out += "<audio class=\"audio\" controls preload=\"none\" src=\"";
      appendEscaped(out, m.voicePath);
      out += "\"></audio>";
    }
    out += "</div><div class=\"foot\"><span class=\"type\">";
    appendEscaped(out, m.typeLabel);
    out += "</span></div></div></div></div>\n";
    if (out.size() >= kFlushAt) {
      TRY(sink(out));
      out.clear();
    }
    return ok();
  }));
  out += "</div></div></body></html>\n";
  return sink(out);
}

app::ResultEnvelope exportUnbackWeChatMessages(const fs::path& unbackPath, std::string_view accountId,
                                               std::string_view chatUser, std::string_view format) {
  auto accountDir = wechat::resolveAccountDir(unbackPath, accountId);
  if (!accountDir) return app::TranslateError(accountDir.error());
  const std::string word = detail::formatWord(format);
  if (!oneOf(kChatFormatsWeChat, word)) return localizedFailure("export_type_unsupported");
  if (word == "html") {
    auto count = wechat::countWeChatMessages(*accountDir, chatUser);
    if (!count) return app::TranslateError(count.error());
    ChatContext c = chatContext(*accountDir, accountId, chatUser);
    auto source = [&](const WeChatMessageVisitor& visit) {
      return wechat::forEachWeChatMessage(*accountDir, chatUser, true, visit);
    };
    return exportWeChatHTML(c, chatUser, static_cast<size_t>(*count), source);
  }
  auto messages = wechat::queryWeChatMessages(*accountDir, chatUser, -1, 0, false);
  if (!messages) return app::TranslateError(messages.error());
  ChatContext c = chatContext(*accountDir, accountId, chatUser);
  if (word == "excel") return exportWeChatXLSX(c, chatUser, *messages);
  if (word == "json" || word == "sql")
    return exporter::exportChatFile(word, safeFileName(chatUser), *accountDir,
                                    wechat::buildWeChatChatExport(accountId, chatUser, c.title, *messages),
                                    voice::exportMediaFile);
  std::string name = "wechat_" + safeFileName(chatUser) + "_" + exporter::fileStamp() + "." + word;
  auto path = exporter::chooseExportPath(name, word);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder folder = ExportMediaFolder::besideFile(*path);
  auto sheet = wechat::buildChatSheetRows(*accountDir, c.title, *messages, &folder);
  return exporter::writeTableFile(*path, word, sheet.header, sheet.rows);
}

app::ResultEnvelope exportUnbackWeChatContacts(const fs::path& unbackPath, std::string_view accountId,
                                               std::string_view format, const std::vector<std::string>& selected) {
  const std::string word = detail::formatWord(format);
  if (!oneOf(kContactFormats, word)) return localizedFailure("export_type_unsupported");
  auto accountDir = wechat::resolveAccountDir(unbackPath, accountId);
  if (!accountDir) return app::TranslateError(accountDir.error());
  const std::string account(accountId);
  wechat::MediaResolver resolver(*accountDir, account);
  auto read = wechat::queryContacts(*accountDir, account, &resolver);
  if (!read.status) return app::TranslateError(read.status.error());
  std::vector<wechat::Contact> contacts = wechat::filterPersonContacts(read.contacts.list);
  if (!selected.empty()) {
    std::set<std::string> keep(selected.begin(), selected.end());
    std::erase_if(contacts, [&](const wechat::Contact& c) { return !keep.count(c.username); });
  }
  if (contacts.empty()) return localizedFailure("export_no_data");

  const bool excel = word == "excel";
  std::string name = std::string(kWeChatContactsPrefix) + exporter::fileStamp() + "." + (excel ? "xlsx" : word);
  auto path = excel ? exporter::chooseChatExportPath(name, "export_wechat_contacts_title", "export_xlsx_filter", "xlsx")
                    : exporter::chooseExportPath(name, word);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder folder = ExportMediaFolder::besideFile(*path);

  exporter::XlsxSheet sheet;
  sheet.Name = std::string(kWeChatContactsSheet);
  const std::vector<std::string> tableIDs = {"export_name", "export_wechat_id", "export_wechat_uid",
                                             "export_phone", "export_wechat_added", "export_avatar"};
  sheet.Header = excel ? exporter::localizedHeaders({"export_name", "export_avatar", "export_wechat_avatar_image",
                                                     "export_wechat_id", "export_wechat_uid", "export_phone",
                                                     "export_wechat_added"})
                       : exporter::localizedHeaders(tableIDs);
  for (size_t i = 0; i < contacts.size(); i++) {
    const auto& c = contacts[i];
    auto [bytes, ext] = resolver.userAvatarBytes(c.username);
    std::string saved;
    if (!bytes.empty()) {
      auto s = folder.Save("avatars", safeFileName(c.username) + ext, bytes);
      if (!s) return app::TranslateError(s.error());
      saved = *s;
    }
    const std::string added = wechat::formatUnixTime(c.addTime);
    if (!excel) {
      sheet.Rows.push_back({c.displayName, c.alias, c.username, c.phone, added, saved});
      continue;
    }
    sheet.Rows.push_back({c.displayName, saved, "", c.alias, c.username, c.phone, added});
    if (std::string f = bytes.empty() ? "" : sheetImageExt(ext); !f.empty()) {
      const int64_t row = static_cast<int64_t>(i) + 2;
      sheet.Images.push_back({row, 2, f, std::move(bytes), ""});
      sheet.RowHeights[row] = 84;
    }
  }
  if (excel) {
    if (auto st = exporter::writeXLSX(*path, {sheet}); !st) return app::TranslateError(st.error());
    return app::success(*path);
  }
  if (word == "json" || word == "sql")
    return exporter::exportRows(*path, word, kWeChatContactsTable, tableIDs, sheet.Header, sheet.Rows);
  return exporter::writeTableFile(*path, word, sheet.Header, sheet.Rows);
}

}  // namespace tovrax::extractors::chatexport
