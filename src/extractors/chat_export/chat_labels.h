// Texts shared by the chat exports of both messaging apps: safe default file names, avatar
// initials and elements, and the labels and one-line text of a WhatsApp message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "export/chat_export.h"
#include "extractors/wechat/wechat.h"
#include "extractors/whatsapp/whatsapp.h"

namespace tovrax::extractors::chatexport {

// Trimmed; "chat" when empty; <>:"/\|?* and control characters (U+0000..U+001F, U+007F..U+009F)
// as "_"; at most 80 code points.
std::string safeFileName(std::string_view text);
inline constexpr size_t kSafeNameMaxChars = 80;

// The first code point of the trimmed name, upper-cased; "?" for an empty name.
std::string avatarInitial(std::string_view name);
// An <img> of the given classes with the source, else a <span> holding the name's initial.
void writeAvatarHTML(std::string& out, std::string_view source, std::string_view name,
                     std::string_view classes = "avatar");

// & < > " ' as &amp; &lt; &gt; &#34; &#39;, appended.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeHTML(std::string_view text);

// The picture format a sheet cell takes for an extension (".JPEG" -> "jpg"): "png", "jpg",
// "gif", else "" (no picture); the WeChat reader's, which both apps' workbooks use.
using wechat::sheetImageExt;

// The translated label of a message kind: one per kind word, one default for the rest ("text").
std::string whatsAppKindLabel(std::string_view kind);
std::string whatsAppDirectionLabel(bool fromMe);
// "Me" for own messages, else the first non-empty of the sender's name and the fallback.
std::string whatsAppSenderLabel(const whatsapp::WhatsAppMessage& m, std::string_view fallback);
// The text standing for a message in every export: calls in parts joined by " · ", group events,
// the text, else the kind's placeholder in brackets.
std::string formatWhatsAppLine(const whatsapp::WhatsAppMessage& m);

// The document of a WhatsApp chat for the JSON and SQL exports.
exporter::ChatExportDocument buildWhatsAppChatExport(std::string_view account, std::string_view chatJID,
                                                     std::string_view title,
                                                     const std::vector<whatsapp::WhatsAppMessage>& messages);

}  // namespace tovrax::extractors::chatexport
