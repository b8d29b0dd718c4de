// A WeChat chat exported as a page with its media, a workbook, a table, a JSON document or an
// SQL script; an account's friends as a workbook with their pictures or as a table.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "export/media_folder.h"
#include "extractors/chat_export/whatsapp_export.h"
#include "extractors/wechat/wechat.h"

namespace tovrax::extractors::chatexport {

using wechat::WeChatMessage;

// The two fixed, untranslated headings after the workbook's translated ones.
inline constexpr std::string_view kWeChatIDHeading = "ID";
inline constexpr std::string_view kWeChatServerIDHeading = "Server ID";
// The contacts export's file-name prefix, sheet name and SQL table name.
inline constexpr std::string_view kWeChatContactsPrefix = "wechat_contacts_";
inline constexpr std::string_view kWeChatContactsSheet = "Contacts";
inline constexpr std::string_view kWeChatContactsTable = "wechat_contacts";

// The chat's media saved into the folder and the members rewritten to the saved paths: pictures
// of data URLs (each distinct picture once, named prefix + running number + extension), the
// video, voice (converted to WAV when SILK) and live clip copied. The two avatars first.
struct WeChatPageMedia {
  WeChatPageMedia(const fs::path& accountDir, exporter::ExportMediaFolder& media)
      : accountDir_(accountDir), media_(media) {}
  Result<std::string> savePicture(std::string_view dataURL, std::string_view sub, std::string_view prefix);
  Status rewrite(WeChatMessage& m);

 private:
  fs::path accountDir_;
  exporter::ExportMediaFolder& media_;
  std::map<std::string, std::string> saved_;  // digest of the data URL -> saved path
  int counter_ = 0;
};

using WeChatMessageVisitor = std::function<Status(WeChatMessage&&)>;
using WeChatMessageSource = std::function<Status(const WeChatMessageVisitor&)>;

// Writes the page of the count messages the source hands over oldest first, each rewritten and
// written as it comes, so the chat's pictures are never held together: peer and own avatars
// already saved paths. exportedAt is the header's time.
Status renderWeChatHTML(const fs::path& accountDir, std::string_view title, std::string_view chatUser,
                        std::string_view peerAvatar, std::string_view ownAvatar, size_t count,
                        const WeChatMessageSource& source, WeChatPageMedia& media, std::string_view exportedAt,
                        const PageSink& sink);

app::ResultEnvelope exportUnbackWeChatMessages(const fs::path& unbackPath, std::string_view accountId,
                                               std::string_view chatUser, std::string_view format);
app::ResultEnvelope exportUnbackWeChatContacts(const fs::path& unbackPath, std::string_view accountId,
                                               std::string_view format, const std::vector<std::string>& selected);

}  // namespace tovrax::extractors::chatexport
