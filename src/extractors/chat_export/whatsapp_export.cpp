#include "extractors/chat_export/whatsapp_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "app/catalogue.h"
#include "base/files.h"
#include "db/paths.h"
#include "db/sqlite.h"
#include "export/chat_export.h"
#include "export/dataurl.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "export/table_file.h"
#include "export/xlsx.h"
#include "extractors/chat_export/chat_labels.h"
#include "extractors/chat_export/export_common.h"

namespace tovrax::extractors::chatexport {

using exporter::ExportMediaFolder;
using whatsapp::isGroupJID;

const std::string_view kWhatsAppPageStyle =
    "html{height:100%}"
    "body{font-family:-apple-system,BlinkMacSystemFont,\"PingFang SC\",\"Microsoft YaHei\",sans-serif;"
    "background:#efeae2;color:#111b21;margin:0;padding:0;height:100%}"
    ".wrap{max-width:900px;margin:0 auto;height:100%;display:flex;flex-direction:column;box-sizing:border-box;"
    "padding:24px 24px 0}"
    ".messages{flex:1;min-height:0;overflow-y:auto;padding-bottom:24px}"
    ".header{display:flex;align-items:center;gap:12px;margin-bottom:6px;flex:0 0 auto}"
    ".avatar{width:42px;height:42px;border-radius:50%;object-fit:cover;background:#e9fbef;display:inline-flex;"
    "align-items:center;justify-content:center;color:#25a55f;font-weight:700;flex:0 0 42px;"
    "box-shadow:0 1px 4px rgba(0,0,0,.16)}"
    ".avatar.sm{width:30px;height:30px;flex:0 0 30px;font-size:11px}"
    ".title h1{font-size:24px;line-height:1.2;margin:0}"
    ".jid{font-size:13px;color:#667781;margin-top:4px}"
    ".meta{color:#667781;font-size:13px;margin:0 0 20px;flex:0 0 auto}"
    ".msg{margin:14px 0}"
    ".msg-time{font-size:11px;color:#8696a0;margin:0 0 4px 38px}"
    ".msg.me .msg-time{text-align:right;margin:0 38px 4px 0}"
    ".msg-row{display:flex;align-items:flex-start;gap:6px}"
    ".msg.me .msg-row{flex-direction:row-reverse}"
    ".msg-main{max-width:70%;display:flex;flex-direction:column;align-items:flex-start}"
    ".msg.me .msg-main{align-items:flex-end}"
    ".sender{font-size:12px;line-height:16px;color:#667781;margin:0 0 3px 2px}"
    ".bubble{max-width:100%;padding:7px 11px;border-radius:10px;background:#fff;white-space:pre-wrap;"
    "word-break:break-word;box-shadow:0 1px .5px rgba(0,0,0,.13)}"
    ".msg.me .bubble{background:#d9fdd3}"
    ".bubble.media{padding:0;background:transparent;box-shadow:none}"
    ".thumb{display:block;max-width:260px;max-height:360px;border-radius:8px;object-fit:contain}"
    ".audio{width:240px;max-width:100%;height:38px;display:block}"
    ".poster{position:relative;display:inline-block}"
    ".poster__play{position:absolute;left:50%;top:50%;width:44px;height:44px;margin:-22px 0 0 -22px;"
    "border-radius:50%;background:rgba(0,0,0,.45)}"
    ".poster__play::after{content:\"\";position:absolute;left:17px;top:13px;border-style:solid;"
    "border-width:9px 0 9px 15px;border-color:transparent transparent transparent #fff}"
    ".poster__live{position:absolute;left:8px;top:8px;padding:1px 7px;border-radius:6px;background:rgba(0,0,0,.5);"
    "color:#fff;font-size:11px;line-height:16px;letter-spacing:.5px}"
    ".foot{display:flex;gap:6px;margin-top:4px}"
    ".msg.me .foot{flex-direction:row-reverse}"
    ".type{padding:1px 8px;font-size:11px;line-height:16px;color:#667781;background:rgba(255,255,255,.72);"
    "border:1px solid #e5e7eb;border-radius:999px}"
    ".system{display:flex;flex-direction:column;align-items:center;margin:14px 0}"
    ".system .pill{max-width:78%;padding:5px 10px;border-radius:8px;color:#667781;background:#fff;font-size:12px;"
    "line-height:1.45;text-align:center;box-shadow:0 1px .5px rgba(0,0,0,.13)}"
    ".content:empty{display:none}";

namespace {

using detail::fileUnderRoot;
using detail::localizedFailure;
using detail::nowText;

// The copy as the page uses it: "" also when the copy fails, which only drops the element.
std::string copyUnderRoot(ExportMediaFolder& media, const fs::path& root, std::string_view rel, std::string_view sub) {
  auto copied = detail::copyUnderRoot(media, root, rel, sub);
  return copied ? *copied : "";
}

// A picture copied only when it is one: the path is checked once and only the file's first bytes
// are read to tell, since a chat of thousands of pictures spent most of its page time here.
std::string mediaSource(ExportMediaFolder& media, const fs::path& root, std::string_view rel, std::string_view sub) {
  auto src = fileUnderRoot(root, rel);
  if (!src) return "";
  auto file = TreeFile::open(root, *src);
  if (!file || !whatsapp::isImageFile(*file)) return "";
  auto copied = media.Copy(sub, src->filename().string(), *file);
  return copied ? *copied : "";
}

// The page's avatars: the owner's saved once, the others' found and copied once per JID.
class PageAvatars {
 public:
  PageAvatars(const fs::path& container, ExportMediaFolder& media)
      : profile_(whatsapp::whatsAppProfileDir(container)), media_(media) {
    auto [bytes, ext] = exporter::decodeDataURL(whatsapp::whatsAppAccountAvatar(container));
    if (!bytes.empty()) {
      auto saved = media_.Save("avatars", "me" + ext, bytes);
      if (saved) own_ = *saved;
    }
  }
  const std::string& own() const { return own_; }
  const std::string& of(const std::string& jid) {
    auto it = cache_.find(jid);
    if (it != cache_.end()) return it->second;
    std::string name = whatsapp::whatsAppAvatarFileName(profile_, jid);
    return cache_[jid] = name.empty() ? "" : mediaSource(media_, profile_, name, "avatars");
  }

 private:
  fs::path profile_;
  ExportMediaFolder& media_;
  std::string own_;
  std::map<std::string, std::string> cache_;
};

void appendClassed(std::string& out, std::string_view tag, std::string_view cls, std::string_view escapedText) {
  out += '<';
  out += tag;
  out += " class=\"";
  out += cls;
  out += "\">";
  appendEscaped(out, escapedText);
  out += "</";
  out += tag;
  out += '>';
}

void appendMessage(std::string& out, const WhatsAppMessage& m, const fs::path& mediaRoot, ExportMediaFolder& media,
                   PageAvatars& avatars, std::string_view chatJID, std::string_view title, bool group) {
  std::string text = formatWhatsAppLine(m);
  const std::string time = exporter::formatDateTime(m.Time);
  if (m.Kind == "system") {
    out += "<div class=\"system\">";
    appendClassed(out, "div", "msg-time", time);
    appendClassed(out, "div", "pill", text);
    out += "</div>\n";
    return;
  }
  std::string picture, video, audio;
  bool videoPoster = false;
  if (m.Kind == "video") {
    picture = mediaSource(media, mediaRoot, m.ThumbPath, "media");
    videoPoster = !picture.empty();
    video = copyUnderRoot(media, mediaRoot, m.MediaPath, "media");
  } else if (m.Kind == "audio" && !m.MediaPath.empty()) {
    audio = copyUnderRoot(media, mediaRoot, m.MediaPath, "media");
  } else {
    picture = mediaSource(media, mediaRoot, m.MediaPath, "media");
    if (m.Kind == "live" && !picture.empty()) copyUnderRoot(media, mediaRoot, m.MotionPath, "media");
  }
  if (m.Text.empty() && (!audio.empty() || !video.empty() || (!picture.empty() && !videoPoster))) text.clear();

  out += m.FromMe ? "<div class=\"msg me\">" : "<div class=\"msg\">";
  appendClassed(out, "div", "msg-time", time);
  out += "<div class=\"msg-row\">";
  if (m.FromMe) {
    writeAvatarHTML(out, avatars.own(), app::Localize("export_whatsapp_me"), "avatar sm");
  } else {
    const std::string& src = avatars.of(group ? m.SenderJID : std::string(chatJID));
    writeAvatarHTML(out, src, m.SenderName.empty() ? title : std::string_view(m.SenderName), "avatar sm");
  }
  out += "<div class=\"msg-main\">";
  if (!m.FromMe && group && !m.SenderName.empty()) appendClassed(out, "div", "sender", m.SenderName);
  bool mediaBubble = (!picture.empty() || !video.empty()) && text.empty();
  out += mediaBubble ? "<div class=\"bubble media\">" : "<div class=\"bubble\">";
  appendClassed(out, "div", "content", text);
  if (!video.empty()) {
    out += "<video class=\"thumb\" controls preload=\"metadata\" src=\"";
    appendEscaped(out, video);
    out += '"';
    if (!picture.empty()) {
      out += " poster=\"";
      appendEscaped(out, picture);
      out += '"';
    }
    out += "></video>";
  } else if (!audio.empty()) {
    out += "<audio class=\"audio\" controls preload=\"none\" src=\"";
    appendEscaped(out, audio);
    out += "\"></audio>";
  } else if (!picture.empty()) {
    const bool boxed = videoPoster || m.Kind == "live";
    if (boxed) out += "<div class=\"poster\">";
    out += "<img class=\"thumb\" src=\"";
    appendEscaped(out, picture);
    out += "\" alt=\"\">";
    if (videoPoster) out += "<span class=\"poster__play\"></span></div>";
    else if (boxed) {
      appendClassed(out, "span", "poster__live", kLiveBadge);
      out += "</div>";
    }
  }
  out += "</div><div class=\"foot\">";
  appendClassed(out, "span", "type", whatsAppKindLabel(m.Kind));
  out += "</div></div></div></div>\n";
}

bool acceptedFormat(std::string_view word) {
  for (auto f : kChatFormats)
    if (f == word) return true;
  return false;
}

}  // namespace

std::string whatsAppChatTitle(const fs::path& unbackPath, std::string_view chatJID) {
  std::string fallback = whatsapp::jidUser(chatJID);
  auto container = whatsapp::whatsAppContainerPath(unbackPath);
  if (!container) return fallback;
  auto d = db::openSQLiteReadOnly(container->chatDB, container->root);
  if (!d) return fallback;
  auto st = d->prepare(kChatNameQuery);
  if (!st || !st->bind(1, chatJID)) return fallback;
  auto row = st->step();
  if (!row || !*row) return fallback;
  std::string name(exporter::trimSpace(st->text(0)));
  return name.empty() ? fallback : name;
}

Status renderWhatsAppHTML(const fs::path& container, std::string_view chatJID, std::string_view title,
                          const std::vector<WhatsAppMessage>& messages, ExportMediaFolder& media,
                          std::string_view exportedAt, const PageSink& sink) {
  auto source = [&](const MessageVisitor& visit) -> Status {
    for (WhatsAppMessage m : messages) TRY(visit(std::move(m)));
    return ok();
  };
  return renderWhatsAppHTML(container, chatJID, title, messages.size(), source, media, exportedAt, sink);
}

namespace {

std::string pageHead(std::string_view title, std::string_view chatJID, const std::string& avatar,
                     std::string_view exportedAt, size_t count) {
  std::string out;
  out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  appendEscaped(out, title);
  out += "</title><style>";
  out += kWhatsAppPageStyle;
  out += "</style></head><body><div class=\"wrap\"><div class=\"header\">";
  writeAvatarHTML(out, avatar, title, "avatar");
  out += "<div class=\"title\"><h1>";
  appendEscaped(out, title);
  out += "</h1>";
  appendClassed(out, "div", "jid", chatJID);
  out += "</div></div><div class=\"meta\">";
  appendEscaped(out, app::Localize("export_whatsapp_exported_at"));
  out += ": ";
  appendEscaped(out, exportedAt);
  out += "\u3000";
  appendEscaped(out, app::Localize("export_whatsapp_message_count"));
  out += ": " + std::to_string(count) + "</div><div class=\"messages\">\n";
  return out;
}

constexpr std::string_view kPageFoot = "</div></div></body></html>\n";

// The messages' part of the page, handed to the sink a few messages at a time so it never sits in
// memory whole; `out` may already hold the page's head. Answers the number of messages written.
Result<size_t> writePageMessages(const fs::path& container, std::string_view chatJID, std::string_view title,
                                 const MessageSource& source, ExportMediaFolder& media, PageAvatars& avatars,
                                 std::string& out, const PageSink& sink) {
  const fs::path mediaRoot = whatsapp::whatsAppMessageDir(container);
  const bool group = isGroupJID(chatJID);
  constexpr size_t kFlushAt = 64 * 1024;
  size_t written = 0;
  TRY(source([&](WhatsAppMessage&& m) -> Status {
    appendMessage(out, m, mediaRoot, media, avatars, chatJID, title, group);
    written++;
    if (out.size() < kFlushAt) return ok();
    TRY(sink(out));
    out.clear();
    return ok();
  }));
  TRY(sink(out));
  out.clear();
  return written;
}

// An unnamed file beside the page that holds its messages until their number is known; the system
// removes it when it is closed, whatever happens.
class ScratchFile {
 public:
  static Result<ScratchFile> beside(const fs::path& page) {
    std::string name = (page.parent_path() / ".tovrax-page-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(sysError("create " + name, errno));
    ::unlink(name.c_str());
    return ScratchFile(fd, page);
  }
  ScratchFile(ScratchFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), page_(std::move(o.page_)) {}
  ScratchFile(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status write(std::string_view data) { return writeAllFd(fd_, asBytes(data), page_); }
  Status copyTo(AtomicFile& file) {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(sysError("read the page", errno));
    std::array<uint8_t, 64 * 1024> buf;
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read the page", errno));
      if (n == 0) return ok();
      TRY(file.write(ByteView(buf.data(), static_cast<size_t>(n))));
    }
  }

 private:
  ScratchFile(int fd, fs::path page) : fd_(fd), page_(std::move(page)) {}
  int fd_;
  fs::path page_;
};

}  // namespace

Status renderWhatsAppHTML(const fs::path& container, std::string_view chatJID, std::string_view title, size_t count,
                          const MessageSource& source, ExportMediaFolder& media, std::string_view exportedAt,
                          const PageSink& sink) {
  PageAvatars avatars(container, media);
  std::string out = pageHead(title, chatJID, avatars.of(std::string(chatJID)), exportedAt, count);
  TRY(writePageMessages(container, chatJID, title, source, media, avatars, out, sink));
  return sink(kPageFoot);
}

app::ResultEnvelope exportWhatsAppHTML(const fs::path& container, std::string_view chatJID, std::string_view title,
                                       std::string_view safeName, std::string_view exportTime,
                                       const MessageSource& source) {
  std::string name = "whatsapp_" + std::string(safeName) + "_" + std::string(exportTime) + ".html";
  auto path = exporter::chooseChatExportPath(name, "export_whatsapp_messages_doc_title", "export_html_filter", "html");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder media = ExportMediaFolder::besideFile(*path);
  auto file = AtomicFile::create(*path, 0644);
  if (!file) return app::TranslateError(file.error());
  // The head names the number of messages, which is known only once they are written: they go to a
  // scratch file first, which costs less than a second walk of the chat to count them.
  auto scratch = ScratchFile::beside(*path);
  if (!scratch) return app::TranslateError(scratch.error());
  PageAvatars avatars(container, media);
  const std::string peer = avatars.of(std::string(chatJID));  // copied first, as the page shows it first
  std::string out;
  auto count = writePageMessages(container, chatJID, title, source, media, avatars, out,
                                 [&](std::string_view piece) { return scratch->write(piece); });
  if (!count) return app::TranslateError(count.error());
  Status st = file->write(pageHead(title, chatJID, peer, nowText(), *count));
  if (st) st = scratch->copyTo(*file);
  if (st) st = file->write(kPageFoot);
  if (st) st = file->commit();
  if (!st) return app::TranslateError(st.error());
  return app::success(*path);
}

app::ResultEnvelope exportWhatsAppXLSX(const fs::path& container, std::string_view chatJID, std::string_view title,
                                       std::string_view safeName, std::string_view exportTime,
                                       const std::vector<WhatsAppMessage>& messages) {
  std::string name = "whatsapp_" + std::string(safeName) + "_" + std::string(exportTime) + ".xlsx";
  auto path = exporter::chooseChatExportPath(name, "export_whatsapp_messages_title", "export_xlsx_filter", "xlsx");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder media = ExportMediaFolder::besideFile(*path);
  const fs::path mediaRoot = whatsapp::whatsAppMessageDir(container);
  const fs::path profile = whatsapp::whatsAppProfileDir(container);
  auto [ownBytes, ownExt] = exporter::decodeDataURL(whatsapp::whatsAppAccountAvatar(container));

  exporter::XlsxSheet sheet;
  sheet.Name = exporter::sanitizeSheetName(title);
  sheet.Header = exporter::localizedHeaders({"export_time", "export_direction", "export_type", "export_sender",
                                             "export_avatar", "export_wechat_avatar_image", "export_content",
                                             "export_wechat_media", "export_wechat_media_image"});
  sheet.Header.emplace_back(kMessageIDHeading);
  using Avatar = detail::SheetAvatar;
  std::map<std::string, Avatar> avatars;
  for (size_t i = 0; i < messages.size(); i++) {
    const auto& m = messages[i];
    const int64_t row = static_cast<int64_t>(i) + 2;
    std::string key = m.FromMe ? std::string(kOwnAvatarKey) : (m.SenderJID.empty() ? std::string(chatJID) : m.SenderJID);
    auto it = avatars.find(key);
    if (it == avatars.end()) {
      Avatar a;
      if (m.FromMe) {
        a.bytes = ownBytes;
        a.ext = ownExt;
      } else {
        std::tie(a.bytes, a.ext) = whatsapp::whatsAppAvatarBytes(profile, key);
      }
      if (!a.bytes.empty()) {
        std::string file = (m.FromMe ? std::string("me") : safeFileName(whatsapp::jidUser(key))) + a.ext;
        auto saved = media.Save("avatars", file, a.bytes);
        if (!saved) return app::TranslateError(saved.error());
        a.path = *saved;
      }
      it = avatars.emplace(key, std::move(a)).first;
    }
    const Avatar& avatar = it->second;

    std::string mediaCell;
    Bytes picture;
    std::string pictureExt;
    if (!m.MediaPath.empty()) {
      auto image = fileUnderRoot(mediaRoot, m.MediaPath) ? whatsapp::readImageFileChecked(mediaRoot, m.MediaPath)
                                                         : std::pair<Bytes, std::string>{};
      if (!image.second.empty()) {
        auto saved = media.Save("media", std::to_string(m.ID) + image.second, image.first);
        if (!saved) return app::TranslateError(saved.error());
        mediaCell = *saved;
        picture = std::move(image.first);
        pictureExt = image.second;
      } else {
        mediaCell = copyUnderRoot(media, mediaRoot, m.MediaPath, "media");
        if (!m.ThumbPath.empty() && fileUnderRoot(mediaRoot, m.ThumbPath))
          std::tie(picture, pictureExt) = whatsapp::readImageFileChecked(mediaRoot, m.ThumbPath);
      }
    }
    if (!m.MotionPath.empty()) {
      std::string motion = copyUnderRoot(media, mediaRoot, m.MotionPath, "media");
      if (!motion.empty()) mediaCell += (mediaCell.empty() ? "" : "\n") + motion;
    }
    const std::string pictureFormat = sheetImageExt(pictureExt);
    std::string text = formatWhatsAppLine(m);
    if (m.Text.empty() && m.Kind != "video" && !picture.empty() && !pictureFormat.empty()) text.clear();
    sheet.Rows.push_back({exporter::formatDateTime(m.Time), whatsAppDirectionLabel(m.FromMe), whatsAppKindLabel(m.Kind),
                          whatsAppSenderLabel(m, title), avatar.path, "", text, mediaCell, "", std::to_string(m.ID)});
    const std::string avatarFormat = sheetImageExt(avatar.ext);
    if (!avatarFormat.empty() && !avatar.bytes.empty()) {
      sheet.Images.push_back({row, 5, avatarFormat, avatar.bytes, ""});
      sheet.RowHeights[row] = 84;
    }
    if (!pictureFormat.empty() && !picture.empty()) {
      sheet.Images.push_back({row, 8, pictureFormat, std::move(picture), ""});
      sheet.RowHeights[row] = 84;
    }
  }
  if (auto st = exporter::writeXLSX(*path, {sheet}); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

WhatsAppTable whatsAppTableRows(const fs::path& mediaRoot, std::string_view title,
                                const std::vector<WhatsAppMessage>& messages, ExportMediaFolder* media) {
  WhatsAppTable t;
  t.header = exporter::localizedHeaders(
      {"export_time", "export_direction", "export_type", "export_sender", "export_content", "export_attachment"});
  t.rows.reserve(messages.size());
  for (const auto& m : messages)
    t.rows.push_back({exporter::formatDateTime(m.Time), whatsAppDirectionLabel(m.FromMe), whatsAppKindLabel(m.Kind),
                      whatsAppSenderLabel(m, title), formatWhatsAppLine(m),
                      exporter::copyChatMedia(media, mediaRoot, {m.MediaPath, m.MotionPath})});
  return t;
}

app::ResultEnvelope exportUnbackWhatsAppMessages(const fs::path& unbackPath, std::string_view chatJID,
                                                 std::string_view format) {
  const std::string word = detail::formatWord(format);
  if (exporter::trimSpace(chatJID).empty()) return localizedFailure("export_whatsapp_no_chat");
  if (!acceptedFormat(word)) return localizedFailure("export_type_unsupported");
  auto container = whatsapp::whatsAppContainerPath(unbackPath);
  if (!container) return app::success();
  if (!container->own) return app::TranslateError(container->own.error());
  const std::string title = whatsAppChatTitle(unbackPath, chatJID);
  const std::string safeName = safeFileName(whatsapp::jidUser(chatJID));
  const std::string stamp = exporter::fileStamp();
  if (word == "html") {
    // The chat is opened and read before the user is asked for a file, as the other formats do.
    if (auto st = whatsapp::checkWhatsAppChat(unbackPath, chatJID); !st) return app::TranslateError(st.error());
    auto source = [&](const MessageVisitor& visit) { return whatsapp::forEachWhatsAppMessage(unbackPath, chatJID, visit); };
    return exportWhatsAppHTML(container->dir, chatJID, title, safeName, stamp, source);
  }
  auto page = whatsapp::queryWhatsAppMessages(unbackPath, chatJID, 0, 0);
  if (!page) return app::TranslateError(page.error());
  const auto& messages = page->Messages;
  if (word == "excel") return exportWhatsAppXLSX(container->dir, chatJID, title, safeName, stamp, messages);
  const fs::path mediaRoot = whatsapp::whatsAppMessageDir(container->dir);
  if (word == "json" || word == "sql") {
    auto own = whatsapp::whatsAppOwnJIDs(container->dir);
    return exporter::exportChatFile(word, safeName, mediaRoot,
                                    buildWhatsAppChatExport(own.empty() ? "" : own.front(), chatJID, title, messages));
  }
  std::string name = "whatsapp_" + safeName + "_" + stamp + "." + word;
  auto path = exporter::chooseExportPath(name, word);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  ExportMediaFolder media = ExportMediaFolder::besideFile(*path);
  WhatsAppTable t = whatsAppTableRows(mediaRoot, title, messages, &media);
  return exporter::writeTableFile(*path, word, t.header, t.rows);
}

}  // namespace tovrax::extractors::chatexport
