#include "extractors/messages_html.h"

#include <algorithm>
#include <ctime>

#include "app/catalogue.h"
#include "extractors/callbacks.h"
#include "base/files.h"
#include "base/json.h"
#include "export/dialogs.h"
#include "export/media_folder.h"
#include "export/names.h"
#include "extractors/message_attachments.h"
#include "readers/frame.h"

namespace tovrax::extractors {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kStyle = R"(<style>
body{font-family:-apple-system,"Segoe UI","PingFang SC","Noto Sans CJK SC",sans-serif;background:#f2f2f7;margin:0;padding:16px;color:#1c1c1e}
.conversation{max-width:760px;margin:0 auto 24px;background:#fff;border-radius:12px;padding:12px 16px}
.conversation-header{display:flex;justify-content:space-between;border-bottom:1px solid #e5e5ea;padding-bottom:8px;margin-bottom:8px}
.peer{font-weight:600}.count{color:#8e8e93}
.message{display:flex;flex-direction:column;margin:6px 0}
.message.out{align-items:flex-end}.message.in{align-items:flex-start}
.time{font-size:11px;color:#8e8e93;margin-bottom:2px}
.bubble{max-width:70%;padding:8px 12px;border-radius:16px;white-space:pre-wrap;word-wrap:break-word}
.out .bubble{background:#0a84ff;color:#fff}.in .bubble{background:#e5e5ea;color:#000}
.bubble.media{background:transparent;padding:0}
.bubble img{max-width:240px;max-height:320px;border-radius:12px;display:block}
.attachment{font-size:13px;opacity:.85}
.out .bubble a{color:#fff}
</style>)";

std::string defaultPageName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "messages_%Y%m%d_%H%M%S.html", &tm);
  return buf;
}

std::string countText(size_t n) {
  std::string pattern = app::Localize("export_sms_count");
  auto p = pattern.find("%d");
  if (p == std::string::npos) return pattern;
  return pattern.replace(p, 2, std::to_string(n));
}

}  // namespace

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::map<int64_t, ExportedMessageMedia>> copyMessageMedia(const fs::path& root, std::string_view pagePath,
                                                                const std::vector<BackupMessage>& messages) {
  std::vector<int64_t> ids;
  for (const auto& m : messages)
    for (const auto& a : m.attachments) ids.push_back(a.id);
  auto files = messageAttachmentPaths(root, ids);
  std::map<int64_t, ExportedMessageMedia> out;
  if (files.empty()) return out;
  exporter::ExportMediaFolder folder(exporter::exportSiblingDir(pagePath));
  for (const auto& m : messages) {
    for (const auto& a : m.attachments) {
      if (out.contains(a.id)) continue;
      auto it = files.find(a.id);
      if (it == files.end()) continue;
      const AttachmentFile& f = it->second;
      std::string file = TRY(folder.Copy("media", f.name, root, f.path));
      if (file.empty()) continue;  // the source went away
      ExportedMessageMedia em{file, {}};
      if (!attachmentMimeType(root, f.path, a.mimeType).empty()) {
        em.image = file;
      } else if (isHeicImage(root, f.path)) {
        Bytes png = heicToPNG(root, f.path);
        if (!png.empty()) em.image = TRY(folder.Save("media", f.name + ".png", png));
      }
      out[a.id] = std::move(em);
    }
  }
  return out;
}

std::string renderMessagesHTML(const std::vector<BackupMessage>& messages,
                               const std::map<int64_t, ExportedMessageMedia>& media) {
  std::vector<ConversationGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& m : messages) {
    auto [it, fresh] = index.emplace(m.peer, groups.size());
    if (fresh) groups.push_back({m.peer, {}, m.date});
    ConversationGroup& g = groups[it->second];
    g.items.push_back(&m);
    g.latest = std::max(g.latest, m.date);
  }
  std::stable_sort(groups.begin(), groups.end(), byConversationRecency);
  for (auto& g : groups)
    std::stable_sort(g.items.begin(), g.items.end(),
                     [](const BackupMessage* a, const BackupMessage* b) { return byMessageDate(*a, *b); });

  const std::string attachmentLabel = escapeHTML(app::Localize("export_attachment"));
  const std::string placeholder = app::Localize("export_attachment_unnamed");
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"" + escapeHTML(app::Localize("export_html_lang")) + "\">\n<head>\n";
  h += "<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>" + escapeHTML(app::Localize("export_sms_title")) + "</title>\n";
  h += kStyle;
  h += "\n</head>\n<body>\n";
  for (const auto& g : groups) {
    h += "<section class=\"conversation\">\n<div class=\"conversation-header\"><span class=\"peer\">";
    h += escapeHTML(g.peer.empty() ? app::Localize("export_sms_unknown") : g.peer);
    h += "</span><span class=\"count\">" + escapeHTML(countText(g.items.size())) + "</span></div>\n";
    for (const BackupMessage* m : g.items) {
      h += std::string("<div class=\"message ") + (m->isFromMe ? "out" : "in") + "\">";
      h += "<div class=\"time\">" + escapeHTML(exporter::formatDateTime(m->date)) + "</div>";
      bool mediaOnly = m->text.empty() && !m->attachments.empty();
      h += mediaOnly ? "<div class=\"bubble media\">" : "<div class=\"bubble\">";
      if (!m->text.empty()) h += "<div class=\"text\">" + escapeHTML(m->text) + "</div>";
      for (const auto& a : m->attachments) {
        ExportedMessageMedia em;
        if (auto it = media.find(a.id); it != media.end()) em = it->second;
        std::string name = a.filename.empty() ? placeholder : a.filename;
        if (!em.image.empty()) {
          h += "<a href=\"" + escapeHTML(em.file) + "\"><img src=\"" + escapeHTML(em.image) + "\" alt=\"" +
               escapeHTML(a.filename) + "\"></a>";
        } else if (!em.file.empty()) {
          h += "<a class=\"attachment\" href=\"" + escapeHTML(em.file) + "\">" + attachmentLabel + ": " + escapeHTML(name) + "</a>";
        } else {
          h += "<div class=\"attachment\">" + attachmentLabel + ": " + escapeHTML(name) + "</div>";
        }
      }
      if (m->text.empty() && m->attachments.empty()) h += "-";
      h += "</div></div>\n";
    }
    h += "</section>\n";
  }
  h += "</body>\n</html>\n";
  return h;
}

app::ResultEnvelope MessagesReader::ExportUnbackSMSHtml(std::string unbackPath, std::string items) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto messages = json::decodeText<std::vector<BackupMessage>>(items);
  if (!messages) return app::TranslateError(messages.error());
  if (messages->empty()) return app::TranslateError(Error("export_no_data"));
  auto path = exporter::chooseChatExportPath(defaultPageName(), "export_sms_title", "export_html_filter", "html");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  auto media = copyMessageMedia(unbackPath, *path, *messages);
  if (!media) return app::TranslateError(media.error());
  std::string page = renderMessagesHTML(*messages, *media);
  if (auto st = writeFileAtomic(*path, page, 0644); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

}  // namespace tovrax::extractors
