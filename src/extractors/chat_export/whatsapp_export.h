// A WhatsApp chat exported as a page with its media, a workbook, a table, a JSON document or an
// SQL script; the media go into the folder named after the file, beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "export/media_folder.h"
#include "extractors/whatsapp/whatsapp.h"

namespace tovrax::extractors::chatexport {

namespace fs = std::filesystem;
using whatsapp::WhatsAppMessage;

// The page's style sheet, one rule after another.
extern const std::string_view kWhatsAppPageStyle;

// The export's format words, as the page sends them (trimmed, any case).
inline constexpr std::string_view kChatFormats[] = {"html", "excel", "csv", "txt", "json", "sql"};
// The badge of a live photo and the own avatar's cache key.
inline constexpr std::string_view kLiveBadge = "LIVE";
inline constexpr std::string_view kOwnAvatarKey = "__me__";
// The tenth, untranslated heading of the workbook.
inline constexpr std::string_view kMessageIDHeading = "Message ID";
// The chat's own name.
inline constexpr std::string_view kChatNameQuery =
    "SELECT ZPARTNERNAME FROM ZWACHATSESSION WHERE ZCONTACTJID = ? LIMIT 1";

// The chat's stored name, else the JID's user part; never fails.
std::string whatsAppChatTitle(const fs::path& unbackPath, std::string_view chatJID);

// Receives the page piece by piece; an error ends the rendering with it.
using PageSink = std::function<Status(std::string_view)>;
// Writes the page of the chat into sink, copying its pictures, videos, voice files and avatars
// into the media folder; exportedAt is the time shown in the meta line. Files that cannot be
// found, read or copied only drop their element; only the sink can fail.
Status renderWhatsAppHTML(const fs::path& container, std::string_view chatJID, std::string_view title,
                          const std::vector<WhatsAppMessage>& messages, exporter::ExportMediaFolder& media,
                          std::string_view exportedAt, const PageSink& sink);

// The same over messages handed one at a time, oldest first (count: how many the header names).
using MessageVisitor = std::function<Status(WhatsAppMessage&&)>;
using MessageSource = std::function<Status(const MessageVisitor&)>;
Status renderWhatsAppHTML(const fs::path& container, std::string_view chatJID, std::string_view title, size_t count,
                          const MessageSource& source, exporter::ExportMediaFolder& media, std::string_view exportedAt,
                          const PageSink& sink);

// The writers of each format, after the save dialog (cancel: the empty success). The page and
// the workbook appear under the chosen name only once complete.
// The page reads the chat as it writes it, in one walk: memory does not grow with the chat.
app::ResultEnvelope exportWhatsAppHTML(const fs::path& container, std::string_view chatJID, std::string_view title,
                                       std::string_view safeName, std::string_view exportTime,
                                       const MessageSource& source);
app::ResultEnvelope exportWhatsAppXLSX(const fs::path& container, std::string_view chatJID, std::string_view title,
                                       std::string_view safeName, std::string_view exportTime,
                                       const std::vector<WhatsAppMessage>& messages);

// The header and the six-cell rows of the CSV and TXT tables, media copied when a folder is given.
struct WhatsAppTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
WhatsAppTable whatsAppTableRows(const fs::path& mediaRoot, std::string_view title,
                                const std::vector<WhatsAppMessage>& messages, exporter::ExportMediaFolder* media);

// The whole export of one chat by format word. Without a WhatsApp container: the empty success.
app::ResultEnvelope exportUnbackWhatsAppMessages(const fs::path& unbackPath, std::string_view chatJID,
                                                 std::string_view format);

}  // namespace tovrax::extractors::chatexport
