// The words of the device's messages database and of the archives stored in it, in one place.
#pragma once

#include <string_view>

namespace tovrax::extractors::sms {

// Where the database and the attachments live inside an extracted tree.
inline constexpr std::string_view kDatabaseParts[] = {"var", "mobile", "Library", "SMS", "sms.db"};

// Tables.
inline constexpr std::string_view kMessageTable = "message";
inline constexpr std::string_view kHandleTable = "handle";
inline constexpr std::string_view kChatTable = "chat";
inline constexpr std::string_view kAttachmentTable = "attachment";
inline constexpr std::string_view kChatMessageJoin = "chat_message_join";
inline constexpr std::string_view kChatHandleJoin = "chat_handle_join";
inline constexpr std::string_view kMessageAttachmentJoin = "message_attachment_join";

// Optional columns the reader probes for: the owner's own address of a message and its payload;
// an attachment's attribution blob and its sticker flag.
inline constexpr std::string_view kOwnAddressColumn = "destination_caller_id";
inline constexpr std::string_view kPayloadColumn = "payload_data";
inline constexpr std::string_view kAttributionColumn = "attribution_info";
inline constexpr std::string_view kStickerColumn = "is_sticker";

// The main query; {own} and {payload} become the optional columns or their stand-ins.
inline constexpr std::string_view kMessageQuery =
    "SELECT m.ROWID, m.text, m.attributedBody, m.date, m.is_from_me, m.service, "
    "COALESCE(h.id, ''), {own}, m.balloon_bundle_id, {payload} "
    "FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id ORDER BY m.date, m.ROWID";

// Peers of messages whose row links none, through the conversation they belong to.
inline constexpr std::string_view kHandleQueryHead =
    "SELECT cmj.message_id, h.id FROM chat_message_join cmj "
    "JOIN chat_handle_join chj ON chj.chat_id = cmj.chat_id "
    "JOIN handle h ON h.ROWID = chj.handle_id WHERE cmj.message_id IN (";
// Members in the order the conversation gained them: the first one is the conversation's peer.
inline constexpr std::string_view kHandleQueryTail = ") ORDER BY cmj.message_id, chj.rowid";

// Attachments of messages; {attribution} and {sticker} become the optional columns or stand-ins.
inline constexpr std::string_view kAttachmentQueryHead =
    "SELECT maj.message_id, a.ROWID, COALESCE(a.filename, ''), COALESCE(a.mime_type, ''), {attribution}, {sticker} "
    "FROM message_attachment_join maj JOIN attachment a ON a.ROWID = maj.attachment_id "
    "WHERE maj.message_id IN (";
inline constexpr std::string_view kAttachmentQueryTail = ") ORDER BY maj.message_id, a.ROWID";

// One attachment's stored device path and type.
inline constexpr std::string_view kAttachmentByID =
    "SELECT COALESCE(filename, ''), COALESCE(mime_type, '') FROM attachment WHERE ROWID = ?";

// The schema probe: counts a table's columns of one name.
inline constexpr std::string_view kColumnProbe = "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?";

// Attachment query errors that only say the database is older than the query.
inline constexpr std::string_view kExpectedAttachmentErrors[] = {"no such table", "no such column"};

// The attributed body: a typed stream whose archived string class name precedes the text.
inline constexpr std::string_view kAttributedStringMarker = "NSString";

// Device paths of attachments: the home folder as stored, and the folders that complete a
// shorter stored path below it.
inline constexpr std::string_view kHomePrefixes[] = {"private/var/mobile/", "var/mobile/"};
inline constexpr std::string_view kHomeFirstFolder = "Library/";
inline constexpr std::string_view kHomeSecondFolder = "SMS/";
inline constexpr std::string_view kHomeSecondParent = "Library/";
inline constexpr std::string_view kHomeDefaultFolder = "Library/SMS/";

// A HEIC whose auxiliary image is of this type is an auxiliary picture, not one to show.
inline constexpr std::string_view kHeicAuxiliaryMarker = "urn:mpeg:hevc:2015:auxid:1";

// Rich-link payloads.
inline constexpr std::string_view kRichLinkMetadata = "richLinkMetadata";
inline constexpr std::string_view kOriginalURL = "originalURL";
inline constexpr std::string_view kURLText = "NS.relative";
inline constexpr std::string_view kSpecialization = "specialization2";
inline constexpr std::string_view kSubtitle = "subtitle";
inline constexpr std::string_view kAttachmentIndex = "richLinkImageAttachmentSubstituteIndex";

struct HostName {
  std::string_view host;
  std::string_view name;
};
inline constexpr HostName kServiceHosts[] = {
    {"youtube.com", "YouTube"},   {"youtu.be", "YouTube"},   {"music.apple.com", "Apple Music"},
    {"apps.apple.com", "App Store"}, {"twitter.com", "Twitter"}, {"maps.apple.com", "Maps"},
};

// Message-app plug-ins (the part of balloon_bundle_id after its last ":") and their labels.
struct PluginLabel {
  std::string_view id;
  std::string_view label;  // catalogue id
};
inline constexpr PluginLabel kPluginLabels[] = {
    {"com.apple.findmy.FindMyMessagesApp", "export_sms_plugin_findmy"},
    {"com.apple.messages.URLBalloonProvider", "export_sms_plugin_link"},
    {"com.apple.DigitalTouchBalloonProvider", "export_sms_plugin_digital_touch"},
    {"com.apple.Handwriting.HandwritingProvider", "export_sms_plugin_handwriting"},
    {"com.apple.Handwriting.HandwritingExtension", "export_sms_plugin_handwriting"},
    {"com.apple.DrawingMessagesExtension", "export_sms_plugin_drawing"},
    {"com.apple.AppStore.MessagesExtension", "export_sms_plugin_store"},
    {"com.apple.Music.MessagesExtension", "export_sms_plugin_music"},
    {"com.apple.mobileslideshow.PhotosMessagesApp", "export_sms_plugin_photos"},
    {"com.apple.mobileslideshow.PhotosMessagesAppExtension", "export_sms_plugin_photos"},
};

// Warnings of the address and attachment queries.
inline constexpr std::string_view kHandleQueryWarning = "messages: peer address query failed";
inline constexpr std::string_view kAttachmentQueryWarning = "messages: attachment query failed";

}  // namespace tovrax::extractors::sms
