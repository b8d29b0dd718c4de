#include <algorithm>
#include <set>

#include "app/catalogue.h"
#include "base/json.h"
#include "base/files.h"
#include "base/text.h"
#include "export/dialogs.h"
#include "export/media_folder.h"
#include "export/names.h"
#include "extractors/messages_html.h"
#include "extractors/notes.h"
#include "extractors/notes_protocol.h"
#include "readers/frame.h"

namespace tovrax::extractors {

namespace fs = std::filesystem;

const std::string_view kNoteExportStyle =
    "body{font-family:-apple-system,BlinkMacSystemFont,\"PingFang SC\",\"Microsoft YaHei\",sans-serif;max-width:760px;margin:0 auto;padding:24px;color:#1d1d1f;background:#fff}" "\n"
    ".note{padding:22px 0;border-bottom:1px solid #e5e5ea}" "\n"
    ".note h2{font-size:20px;line-height:1.3;margin:0 0 4px;font-weight:700}" "\n"
    ".note .time{font-size:12px;color:#8e8e93;margin-bottom:12px}" "\n"
    ".note .body p{white-space:pre-wrap;word-break:break-word;line-height:1.55;margin:6px 0}" "\n"
    ".note .body p.title{font-size:22px;font-weight:700;line-height:1.3;margin:12px 0 4px}" "\n"
    ".note .body p.heading{font-size:20px;font-weight:700;line-height:1.35;margin:10px 0 4px}" "\n"
    ".note .body p.subheading{font-size:15px;font-weight:600;color:#3c3c43;margin:6px 0 4px}" "\n"
    ".note .body p.monospaced{font-family:SFMono-Regular,Consolas,\"Courier New\",monospace;background:#f2f2f7;padding:8px 10px;border-radius:4px}" "\n"
    ".note .body p.bulleted,.note .body p.dashed,.note .body p.numbered,.note .body p.checklist{padding-left:1.6em;text-indent:-1.6em}" "\n"
    ".note .body p.checklist.checked{color:#8e8e93;text-decoration:line-through}" "\n"
    ".note .body .mk{display:inline-block;width:1.6em;text-indent:0;color:#8e8e93}" "\n"
    ".note .body p.checklist.checked .mk{color:#34c759}" "\n"
    ".note .body a{color:#0a84ff}" "\n"
    ".note .body sup,.note .body sub{font-size:.75em}" "\n"
    ".note .body img{max-width:100%;height:auto;border-radius:6px;border:1px solid #e5e5ea;margin:10px 0;display:block}" "\n"
    ".note .body table{border-collapse:collapse;margin:10px 0;width:100%;table-layout:fixed;background:#fff}" "\n"
    ".note .body td{border:1px solid #d1d1d6;padding:7px 10px;font-size:14px;line-height:1.45;vertical-align:top;word-break:break-word}" "\n"
    ".note .body .attach{display:inline-block;margin:8px 0;padding:6px 12px;font-size:13px;color:#48484a;background:#f2f2f7;border-radius:6px}" "\n"
    ".note .attachments{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin-top:12px;padding-top:10px;border-top:1px solid #f2f2f7}" "\n"
    ".note .attachments-title{font-size:12px;color:#8e8e93}" "\n"
    ".note .attachments a{display:inline-block;padding:6px 12px;font-size:13px;color:#0a84ff;background:#f2f2f7;border-radius:6px;text-decoration:none}";

std::string htmlEscapeBreaks(std::string_view s) {
  std::string e = escapeHTML(s), out;
  out.reserve(e.size());
  for (char c : e) {
    if (c == '\n')
      out += "<br>";
    else
      out += c;
  }
  return out;
}

std::string safeNoteLink(std::string_view link) {
  std::string t = trimSpace(link);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (t.starts_with(scheme)) return std::string(link);
  return "";
}

namespace {

std::string attachmentLabel(const NoteSegment& s) {
  if (!s.filename.empty()) return s.filename;
  if (!s.uti.empty()) return s.uti;
  return app::Localize("export_attachment");
}

std::string renderInlines(const std::vector<NoteInline>& inlines) {
  std::string out;
  for (const auto& in : inlines) {
    if (in.text.empty()) continue;
    std::vector<std::string_view> closings;
    std::string link = safeNoteLink(in.link);
    if (!link.empty()) {
      out += "<a href=\"" + escapeHTML(link) + "\" target=\"_blank\" rel=\"noopener noreferrer\">";
      closings.push_back("</a>");
    }
    if (!in.color.empty()) {
      out += "<span style=\"color:" + escapeHTML(in.color) + "\">";
      closings.push_back("</span>");
    }
    auto tag = [&](bool on, std::string_view open, std::string_view close) {
      if (!on) return;
      out += open;
      closings.push_back(close);
    };
    tag(in.bold, "<strong>", "</strong>");
    tag(in.italic, "<em>", "</em>");
    tag(in.underline, "<u>", "</u>");
    tag(in.strikethrough, "<s>", "</s>");
    tag(in.superscript > 0, "<sup>", "</sup>");
    tag(in.superscript < 0, "<sub>", "</sub>");
    out += htmlEscapeBreaks(in.text);
    for (auto it = closings.rbegin(); it != closings.rend(); ++it) out += *it;
  }
  return out;
}

void renderParagraph(std::string& out, int& counter, const NoteSegment& s) {
  std::string style = s.style.empty() ? "body" : s.style;
  std::string inner = renderInlines(s.inlines);
  if (style == "checklist") {
    bool done = s.checked == 1;
    out += std::string("<p class=\"") + (done ? "checklist checked" : "checklist") + "\"><span class=\"mk\">" +
           (done ? "\u2611" : "\u2610") + "</span>" + inner + "</p>";
    counter = 0;
  } else if (style == "bulleted") {
    out += "<p class=\"bulleted\"><span class=\"mk\">\u2022</span>" + inner + "</p>";
    counter = 0;
  } else if (style == "dashed") {
    out += "<p class=\"dashed\"><span class=\"mk\">\u2013</span>" + inner + "</p>";
    counter = 0;
  } else if (style == "numbered") {
    counter++;
    out += "<p class=\"numbered\"><span class=\"mk\">" + std::to_string(counter) + ".</span>" + inner + "</p>";
  } else {
    out += "<p class=\"" + escapeHTML(style) + "\">" + inner + "</p>";
    counter = 0;
  }
}

void writeTable(std::string& out, const NoteTable& rows) {
  out += "<table>";
  for (const auto& row : rows) {
    out += "<tr>";
    for (const auto& cell : row) out += "<td>" + htmlEscapeBreaks(cell) + "</td>";
    out += "</tr>";
  }
  out += "</table>";
}

void placeholder(std::string& out, const NoteSegment& s) {
  out += "<div class=\"attach\">" + escapeHTML(attachmentLabel(s)) + "</div>";
}

std::optional<NoteTable> tableRows(const NoteSegment& s, const NoteAttachments* attachments) {
  if (s.table && !s.table->empty()) return s.table;
  if (!attachments || s.attachmentID.empty()) return std::nullopt;
  auto it = attachments->find(s.attachmentID);
  if (it == attachments->end() || !it->second.table || it->second.table->empty()) return std::nullopt;
  return it->second.table;
}

std::string fallbackParagraph(const BackupNote& note) {
  return "<p>" + htmlEscapeBreaks(note.body.empty() ? note.snippet : note.body) + "</p>";
}

// A relative path as the path of a relative URL: unreserved and path characters kept, the rest
// percent-encoded; a first segment holding ":" would read as a scheme and gets "./" in front.
std::string relativeURLPath(std::string_view rel) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : rel) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || keep.find(static_cast<char>(c)) != keep.npos) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  std::string_view first = std::string_view(out).substr(0, out.find('/'));
  if (first.find(':') != std::string_view::npos) out = "./" + out;
  return out;
}

}  // namespace

std::string renderNoteHTML(const fs::path& root, const BackupNote& note, const NoteAttachments* attachments) {
  if (!note.segments || note.segments->empty()) return fallbackParagraph(note);
  std::string out;
  int counter = 0;
  for (const auto& s : *note.segments) {
    if (s.type == "text") {
      renderParagraph(out, counter, s);
      continue;
    }
    counter = 0;
    if (s.type == "image") {
      std::string url = noteMediaDataURL(root, s.attachmentID, attachments);
      if (!url.empty())
        out += "<img src=\"" + url + "\" alt=\"" + escapeHTML(s.filename) + "\">";
      else
        placeholder(out, s);
    } else if (s.type == "table") {
      if (auto rows = tableRows(s, attachments))
        writeTable(out, *rows);
      else
        placeholder(out, s);
    } else {
      std::optional<NoteTable> rows;
      if (s.uti == notes::kTableUTI) rows = tableRows(s, attachments);
      if (rows) {
        writeTable(out, *rows);
      } else if (std::string url = noteMediaDataURL(root, s.attachmentID, attachments); !url.empty()) {
        out += "<img src=\"" + url + "\" alt=\"" + escapeHTML(attachmentLabel(s)) + "\">";
      } else {
        placeholder(out, s);
      }
    }
  }
  return out;
}

std::string renderExportNote(const std::string& attachmentsBlock, const BackupNote& note) {
  std::string out = "<div class=\"note\">";
  out += "<h2>" + escapeHTML(note.title.empty() ? app::Localize("export_untitled_note") : note.title) + "</h2>";
  if (note.modified > 0) out += "<div class=\"time\">" + escapeHTML(exporter::formatDateTime(note.modified)) + "</div>";
  out += "<div class=\"body\">";
  out += note.html.empty() ? fallbackParagraph(note) : note.html;
  out += "</div>";
  out += attachmentsBlock;
  out += "</div>";
  return out;
}

std::string noteAttachmentLinks(const fs::path& root, const NoteAttachments* attachments,
                                exporter::ExportMediaFolder* folder, const BackupNote& note) {
  if (!folder || !attachments || attachments->empty() || !note.segments) return "";
  std::set<std::string> handled;
  std::string links;
  for (const auto& s : *note.segments) {
    if (s.attachmentID.empty() || handled.contains(s.attachmentID)) continue;
    if (s.type == "image" || s.type == "table" || s.uti == notes::kTableUTI) continue;
    std::string file = findNoteMediaFile(root, attachments, s.attachmentID);
    if (file.empty()) continue;
    std::string wanted = s.filename.empty() ? fs::path(file).filename().string() : s.filename;
    auto rel = folder->Copy("media", wanted, root, file);
    if (!rel || rel->empty()) continue;
    handled.insert(s.attachmentID);
    links += "<a href=\"" + escapeHTML(relativeURLPath(*rel)) + "\" target=\"_blank\">" + escapeHTML(wanted) + "</a>";
  }
  if (links.empty()) return "";
  return "<div class=\"attachments\"><span class=\"attachments-title\">" + escapeHTML(app::Localize("export_attachment")) +
         "</span>" + links + "</div>";
}

app::ResultEnvelope NotesReader::ReadUnbackNotes(std::string unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return readers::readerEnvelope(loadBackupNotes(unbackPath, false, 0));
}

app::ResultEnvelope NotesReader::ReadUnbackNote(std::string unbackPath, int64_t id) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto notes = loadBackupNotes(unbackPath, true, id);
  if (!notes) return app::TranslateError(notes.error());
  for (auto& n : *notes)
    if (n.id == id) return app::success(json::encode(n));
  return app::TranslateError(Error("note " + std::to_string(id) + " not found"));
}

app::ResultEnvelope NotesReader::ExportUnbackNotes(std::string unbackPath, std::string items) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto notes = loadBackupNotes(unbackPath, true, 0);
  if (!notes) return app::TranslateError(notes.error());
  std::string t = trimSpace(items);
  if (!t.empty() && t != "[]") {
    auto ids = json::decodeText<std::vector<int64_t>>(t);
    if (!ids) return app::TranslateError(ids.error());
    if (!ids->empty()) {
      std::set<int64_t> wanted(ids->begin(), ids->end());
      std::erase_if(*notes, [&](const BackupNote& n) { return !wanted.contains(n.id); });
    }
  }
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  auto path = exporter::chooseChatExportPath(std::string("notes_") + stamp + ".html", "export_notes_title",
                                             "export_html_filter", "html");
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();

  auto folder = exporter::ExportMediaFolder::besideFile(*path);
  std::optional<NoteAttachments> attachments = loadNoteAttachments(unbackPath);
  const NoteAttachments* map = attachments ? &*attachments : nullptr;
  std::string page = "<!DOCTYPE html>\n<html lang=\"" + escapeHTML(app::Localize("export_html_lang")) +
                     "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + escapeHTML(app::Localize("export_notes_doc_title")) +
                     "</title>\n<style>\n";
  page += kNoteExportStyle;
  page += "\n</style>\n</head>\n<body>\n";
  for (const auto& n : *notes) {
    page += renderExportNote(noteAttachmentLinks(unbackPath, map, &folder, n), n);
    page += "\n";
  }
  page += "</body>\n</html>\n";
  auto inlined = exporter::inlineImagesToFiles(page, &folder, "media", "image");
  if (!inlined) return app::TranslateError(inlined.error());
  if (auto st = writeFileAtomic(*path, *inlined, 0644); !st) return app::TranslateError(st.error());
  return app::success(*path);
}

}  // namespace tovrax::extractors
