// WhatsApp's own names: its shared containers, the files it keeps there, the Core Data tables and
// columns of its databases, and its address servers. One place, so a misspelt name fails a test.
#pragma once

#include <array>
#include <string_view>

namespace tovrax::extractors::whatsapp::proto {

// Containers inside the tree's "Apps" folder, tried in this order: the messenger, then the
// business edition.
inline constexpr std::string_view kAppsDir = "Apps";
inline constexpr std::array<std::string_view, 2> kContainers = {"group.net.whatsapp.WhatsApp.shared",
                                                                "group.net.whatsapp.WhatsAppSMB.shared"};

// Files at the container root.
inline constexpr std::string_view kChatDB = "ChatStorage.sqlite";
inline constexpr std::string_view kCallDB = "CallHistory.sqlite";
inline constexpr std::string_view kOwnerDB = "ContactsV2.sqlite";
inline constexpr std::string_view kOwnerPictureDB = "ProfilePictures.sqlite";
// The business profiles, in the container's "Biz" folder.
inline constexpr std::string_view kBizDir = "Biz";
inline constexpr std::string_view kBizDB = "BizProfiles.sqlite";
// Library/Preferences/<container name>.plist, with the owner's addresses.
inline constexpr std::string_view kLibraryDir = "Library";
inline constexpr std::string_view kPreferencesDir = "Preferences";
inline constexpr std::string_view kPlistExt = ".plist";
inline constexpr std::string_view kOwnJIDKey = "OwnJabberID";
inline constexpr std::string_view kLastOwnJIDKey = "LastOwnJabberID";

// Media: profile pictures under Media/Profile ("<user>-<n>.jpg", "<user>-<n>.thumb", the owner's
// Photo.jpg / Photo.thumb); message media by the paths the messages hold, under "Message".
inline constexpr std::string_view kMediaDir = "Media";
inline constexpr std::string_view kProfileDir = "Profile";
inline constexpr std::string_view kMessageDir = "Message";
inline constexpr std::array<std::string_view, 2> kOwnerPictures = {"Photo.jpg", "Photo.thumb"};
// Avatar file patterns after the escaped user part, in the order tried.
inline constexpr std::array<std::string_view, 4> kAvatarPatterns = {"-*.jpg", "-*.thumb", ".jpg", ".thumb"};

// Address servers.
inline constexpr std::string_view kPhoneServer = "@s.whatsapp.net";
inline constexpr std::string_view kGroupServer = "@g.us";

// Dates count seconds from 2001-01-01 00:00:00 UTC.
inline constexpr long long kAppleEpochOffset = 978307200;

// Stored message types and group-event types the reader tells apart.
inline constexpr long long kTypeText = 0;
inline constexpr long long kTypeImage = 1;
inline constexpr long long kTypeVideo = 2;
inline constexpr long long kTypeAudio = 3;
inline constexpr long long kTypeGroupEvent = 6;
inline constexpr long long kTypeLink = 7;
inline constexpr long long kTypeHidden = 10;
inline constexpr long long kTypeGif = 11;
inline constexpr long long kTypeSticker = 15;
inline constexpr long long kTypeCall = 59;
inline constexpr long long kTypeHidden2 = 76;
inline constexpr long long kEventSubject = 12;
inline constexpr long long kEventJoined = 15;

// ---- Chat database ----

inline constexpr std::string_view kSessionTable = "ZWACHATSESSION";
inline constexpr std::string_view kMessageTable = "ZWAMESSAGE";

// JID, name, last date, message count, last text, last type, last group-event type.
inline constexpr std::string_view kChatListQuery =
    "SELECT s.ZCONTACTJID, s.ZPARTNERNAME, s.ZLASTMESSAGEDATE, s.ZMESSAGECOUNTER, s.ZLASTMESSAGETEXT, "
    "m.ZMESSAGETYPE, m.ZGROUPEVENTTYPE "
    "FROM ZWACHATSESSION s LEFT JOIN ZWAMESSAGE m ON m.Z_PK = s.ZLASTMESSAGE "
    "ORDER BY s.ZLASTMESSAGEDATE DESC, s.Z_PK";

// id, text, date, from me, type, member JID, media path, thumbnail, second thumbnail, media
// seconds, group-event type, the member an event is about, call id: newest first.
inline constexpr std::string_view kMessageSelect =
    "SELECT m.Z_PK, m.ZTEXT, m.ZMESSAGEDATE, m.ZISFROMME, m.ZMESSAGETYPE, g.ZMEMBERJID, i.ZMEDIALOCALPATH, "
    "i.ZTHUMBNAILLOCALPATH, i.ZXMPPTHUMBPATH, CAST(i.ZMOVIEDURATION AS INTEGER), m.ZGROUPEVENTTYPE, "
    "g.ZMEMBERJID, m.ZSTANZAID "
    "FROM ZWAMESSAGE m JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION "
    "LEFT JOIN ZWAGROUPMEMBER g ON g.Z_PK = m.ZGROUPMEMBER "
    "LEFT JOIN ZWAMEDIAITEM i ON i.Z_PK = m.ZMEDIAITEM "
    "WHERE s.ZCONTACTJID = ?";
// The page order, newest first, and the export's walk, oldest first (the same order reversed).
inline constexpr std::string_view kNewestFirst = " ORDER BY m.ZMESSAGEDATE DESC, m.Z_PK DESC";
inline constexpr std::string_view kOldestFirst = " ORDER BY m.ZMESSAGEDATE ASC, m.Z_PK ASC";
inline constexpr std::string_view kMessagePaging = " LIMIT ? OFFSET ?";

// (JID, name): address-book names of group members, then the chats' own names, which win.
inline constexpr std::string_view kNameQuery =
    "SELECT ZMEMBERJID, ZCONTACTNAME FROM ZWAGROUPMEMBER "
    "UNION ALL SELECT ZCONTACTJID, ZPARTNERNAME FROM ZWACHATSESSION";
// (JID, name): the names people gave themselves, for whoever has no other.
inline constexpr std::string_view kPushNameQuery = "SELECT ZJID, ZPUSHNAME FROM ZWAPROFILEPUSHNAME";

// (call id, from me, chat JID) of the call messages.
inline constexpr std::string_view kCallMessageQuery =
    "SELECT m.ZSTANZAID, m.ZISFROMME, s.ZCONTACTJID FROM ZWAMESSAGE m "
    "JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION WHERE m.ZMESSAGETYPE = 59 ORDER BY m.Z_PK";
// (JID, name) of the chats, for the call list.
inline constexpr std::string_view kCallNameQuery = "SELECT ZCONTACTJID, ZPARTNERNAME FROM ZWACHATSESSION";

// ---- Call database ----

// id, aggregate, call id, date, duration, group JID, first participant, creator (incoming calls),
// and the aggregate's incoming, missed and video flags.
inline constexpr std::string_view kCallQuery =
    "SELECT e.Z_PK, COALESCE(e.Z1CALLEVENTS, 0), e.ZCALLIDSTRING, e.ZDATE, e.ZDURATION, e.ZGROUPJIDSTRING, "
    "(SELECT p.ZJIDSTRING FROM ZWACDCALLEVENTPARTICIPANT p WHERE p.Z1PARTICIPANTS = e.Z_PK ORDER BY p.Z_PK LIMIT 1), "
    "e.ZGROUPCALLCREATORUSERJIDSTRING, COALESCE(a.ZINCOMING, 0), COALESCE(a.ZMISSED, 0), COALESCE(a.ZVIDEO, 0) "
    "FROM ZWACDCALLEVENT e LEFT JOIN ZWAAGGREGATECALLEVENT a ON a.Z_PK = e.Z1CALLEVENTS "
    "ORDER BY e.ZDATE DESC, e.Z_PK DESC";

// ---- Owner and owner-picture databases ----

// The account's own address-book entry: its linked id for the phone number.
inline constexpr std::string_view kOwnerQuery =
    "SELECT ZLID FROM ZWAADDRESSBOOKCONTACT WHERE ZWHATSAPPID = ? AND ZLID IS NOT NULL AND ZLID != '' LIMIT 1";
inline constexpr std::string_view kOwnerPictureQuery =
    "SELECT ZTHUMBNAILDATA FROM ZWAPROFILEPICTURE WHERE ZJID = ? AND ZTHUMBNAILDATA IS NOT NULL LIMIT 1";

// ---- Business database ----

// id, description, address, website data, website, e-mail, member since.
inline constexpr std::string_view kBizProfileQuery =
    "SELECT Z_PK, ZBUSINESSDESCRIPTION, ZADDRESS, ZWEBSITESDATA, ZWEBSITE, ZEMAIL, ZMEMBERSINCETEXT "
    "FROM ZWABIZPROFILE WHERE ZJID = ? LIMIT 1";
inline constexpr std::string_view kBizNameQuery = "SELECT ZVERIFIEDNAME FROM ZWAVERIFIEDNAME WHERE ZJID = ? LIMIT 1";
inline constexpr std::string_view kBizCategoryQuery =
    "SELECT ZNAME FROM ZWABIZCATEGORY WHERE ZPROFILE = ? ORDER BY Z_PK";
inline constexpr std::string_view kCategorySeparator = " \u00B7 ";

// Media types of voice files.
inline constexpr std::string_view kMP4AudioType = "audio/mp4";
inline constexpr std::string_view kMPEGAudioType = "audio/mpeg";
inline constexpr std::string_view kWaveType = "audio/wav";
inline constexpr std::string_view kOggType = "audio/ogg";

}  // namespace tovrax::extractors::whatsapp::proto
