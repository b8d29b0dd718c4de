#include "extractors/chat_export/chat_labels.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "app/catalogue.h"
#include "export/labels.h"
#include "export/names.h"

namespace tovrax::extractors::chatexport {

namespace {

struct KindLabel {
  std::string_view kind, label, placeholder;
};
// Kinds with their own label; the placeholder is the same text in brackets.
constexpr KindLabel kKindLabels[] = {
    {"call", "export_whatsapp_kind_call", ""},
    {"live", "export_whatsapp_kind_live", "export_whatsapp_kind_live"},
    {"audio", "export_whatsapp_kind_audio", "export_whatsapp_kind_audio"},
    {"image", "export_whatsapp_kind_image", "export_whatsapp_kind_image"},
    {"video", "export_whatsapp_kind_video", "export_whatsapp_kind_video"},
    {"system", "export_whatsapp_kind_system", ""},
    {"sticker", "export_whatsapp_kind_sticker", "export_whatsapp_kind_sticker"},
    {whatsapp::kAttachmentKind, "export_whatsapp_kind_file", ""},
};
constexpr std::string_view kDefaultKindLabel = "export_whatsapp_kind_text";
constexpr std::string_view kPartSeparator = " \u00B7 ";

const KindLabel* kindEntry(std::string_view kind) {
  for (const auto& k : kKindLabels)
    if (k.kind == kind) return &k;
  return nullptr;
}

// The catalogue text with its one "%s" replaced.
std::string fillOne(std::string_view id, std::string_view value) {
  std::string t = app::Localize(id);
  auto at = t.find("%s");
  if (at != std::string::npos) t.replace(at, 2, value);
  return t;
}

bool unsafeNameChar(UChar32 c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
  }
}

}  // namespace

std::string safeFileName(std::string_view text) {
  std::string_view t = exporter::trimSpace(text);
  if (t.empty()) return "chat";
  std::string out;
  size_t chars = 0;
  for (int32_t i = 0, n = static_cast<int32_t>(t.size()); i < n && chars < kSafeNameMaxChars; chars++) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(t.data(), i, n, c);
    if (c < 0) out += "\uFFFD";
    else if (unsafeNameChar(c)) out += '_';
    else out.append(t.substr(start, i - start));
  }
  return out;
}

std::string avatarInitial(std::string_view name) {
  std::string_view t = exporter::trimSpace(name);
  if (t.empty()) return "?";
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(t.data(), i, static_cast<int32_t>(t.size()), c);
  if (c < 0) return "?";
  c = u_toupper(c);
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, err);
  return std::string(buf, len);
}

void appendEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    out.append(s.substr(from, i - from));
    out += rep;
    from = i + 1;
  }
  out.append(s.substr(from));
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

void writeAvatarHTML(std::string& out, std::string_view source, std::string_view name, std::string_view classes) {
  if (!source.empty()) {
    out += "<img class=\"";
    out += classes;
    out += "\" src=\"";
    appendEscaped(out, source);
    out += "\" alt=\"\">";
    return;
  }
  out += "<span class=\"";
  out += classes;
  out += "\">";
  appendEscaped(out, avatarInitial(name));
  out += "</span>";
}


std::string whatsAppKindLabel(std::string_view kind) {
  const KindLabel* k = kindEntry(kind);
  return app::Localize(k ? k->label : kDefaultKindLabel);
}

std::string whatsAppDirectionLabel(bool fromMe) { return app::Localize(fromMe ? "export_send" : "export_receive"); }

std::string whatsAppSenderLabel(const whatsapp::WhatsAppMessage& m, std::string_view fallback) {
  if (m.FromMe) return app::Localize("export_whatsapp_me");
  if (!m.SenderName.empty()) return m.SenderName;
  return std::string(fallback);
}

std::string formatWhatsAppLine(const whatsapp::WhatsAppMessage& m) {
  if (m.Kind == "call") {
    std::string s = app::Localize(m.CallIncoming ? "export_call_incoming" : "export_call_outgoing");
    s += kPartSeparator;
    s += app::Localize(m.CallVideo ? "export_call_video" : "export_call_voice");
    if (m.CallMissed) {
      s += kPartSeparator;
      s += app::Localize("export_call_missed");
    } else if (m.CallDuration > 0) {
      s += kPartSeparator;
      s += exporter::formatDuration(m.CallDuration);
    }
    return s;
  }
  if (m.Kind == "system") {
    if (m.SystemEvent == "group_welcome") return fillOne("export_whatsapp_group_welcome", m.EventSubject);
    if (m.SystemEvent == "member_joined") return fillOne("export_whatsapp_member_joined", m.EventActor);
  }
  if (!m.Text.empty()) return m.Text;
  if (const KindLabel* k = kindEntry(m.Kind); k && !k->placeholder.empty())
    return "[" + app::Localize(k->placeholder) + "]";
  if (!m.MediaPath.empty()) return "[" + app::Localize("export_attachment") + "]";
  return "";
}

exporter::ChatExportDocument buildWhatsAppChatExport(std::string_view account, std::string_view chatJID,
                                                     std::string_view title,
                                                     const std::vector<whatsapp::WhatsAppMessage>& messages) {
  std::vector<exporter::ChatExportMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    exporter::ChatExportMessage x;
    x.id = m.ID;
    x.time = exporter::formatTimestamp(m.Time);
    x.timestamp = m.Time;
    x.fromMe = m.FromMe;
    x.direction = whatsAppDirectionLabel(m.FromMe);
    x.type = whatsAppKindLabel(m.Kind);
    x.sender = whatsAppSenderLabel(m, title);
    x.senderId = m.SenderJID;
    x.content = formatWhatsAppLine(m);
    x.mediaPath = m.MediaPath;
    x.motionPath = m.MotionPath;
    out.push_back(std::move(x));
  }
  return exporter::newChatExportDocument(exporter::kWhatsAppAppKey, account, chatJID, title, std::move(out));
}

}  // namespace tovrax::extractors::chatexport
