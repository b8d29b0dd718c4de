#include "tests/fakes/sampletree/whatsapp.h"

#include <cstdio>
#include <cstdlib>

#include "plist/plist.h"
#include "tests/fakes/sampletree/media.h"

namespace tovrax::sampletree::whatsapp {
namespace {

using plist::Value;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes database(std::string_view schema, std::string_view rows = {}) {
  // A scratch file that is read back at once: no journal, no syncs (neither is kept in the file).
  std::string script = "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;" + std::string(sqlScript(schema));
  if (!rows.empty()) script += sqlScript(rows);
  script += "COMMIT;";
  auto db = databaseFromSQL(script);
  if (!db) {
    std::fprintf(stderr, "sample WhatsApp database %.*s: %s\n", int(schema.size()), schema.data(),
                 db.error().text().c_str());
    std::abort();
  }
  return std::move(*db);
}

Bytes preferences(const plist::ValuePtr& root, plist::PlistFormat format) {
  auto b = plist::EncodePlistBytes(root, format);
  if (!b) std::abort();  // only fixed trees of our own are encoded here
  return std::move(*b);
}

}  // namespace

Bytes webpImage() {
  static const uint8_t kWebp[] = {'R', 'I', 'F', 'F', 0x1A, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
                                  0x0D, 0, 0, 0, 0x2F, 0, 0, 0, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88,
                                  0xFE, 0x07, 0};
  return Bytes(std::begin(kWebp), std::end(kWebp));
}

Bytes opusStub() {
  // One Ogg page (beginning of stream) carrying the identification header.
  Bytes b = text("OggS");
  b.insert(b.end(), {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x57, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 19});
  Bytes head = text("OpusHead");
  head.insert(head.end(), {1, 1, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0});
  b.insert(b.end(), head.begin(), head.end());
  return b;
}

std::vector<PhoneFile> whatsAppFiles() {
  std::vector<PhoneFile> files;
  const std::string dom = "AppDomainGroup-" + std::string(kGroupID);
  const std::string smb = "AppDomainGroup-" + std::string(kBusinessGroupID);
  auto add = [&](const std::string& domain, std::string rel, Bytes data) {
    files.push_back({domain, std::move(rel), FileKind::File, std::move(data), 0644, kSampleTime});
  };
  auto message = [&](std::string_view rel, Bytes data) { add(dom, "Message/" + std::string(rel), std::move(data)); };

  add(dom, "ChatStorage.sqlite", database("whatsapp_chatstorage", "whatsapp_chats"));
  add(dom, "CallHistory.sqlite", database("whatsapp_callhistory", "whatsapp_calls"));
  add(dom, "ContactsV2.sqlite", database("whatsapp_contacts"));
  add(dom, "ProfilePictures.sqlite", database("whatsapp_pictures"));
  add(dom, "Biz/BizProfiles.sqlite", database("whatsapp_biz"));
  add(dom, "Library/Preferences/" + std::string(kGroupID) + ".plist",
      preferences(Value::dict({{"OwnJabberID", kOwner}, {"LastOwnJabberID", kOwner}, {"DidAcceptTOS", true}}),
                  plist::PlistFormat::Binary));

  // Profile pictures: the owner's, Anna's (a newer picture and its small copy), the group's.
  add(dom, "Media/Profile/Photo.jpg", jpegImage(64, 64, 31));
  add(dom, "Media/Profile/15550002222-1767100000.jpg", jpegImage(64, 64, 32));
  add(dom, "Media/Profile/15550002222-1767100000.thumb", jpegImage(32, 32, 32));
  add(dom, "Media/Profile/120363000000000001-1767000000.thumb", jpegImage(32, 32, 33));

  message(kPicture, jpegImage(120, 90, 34));
  message(kPictureThumb, jpegImage(40, 30, 34));
  message(kMotion, bmffMovie("qt  ", "avc1"));
  message(kVoice, opusStub());
  message(kSticker, webpImage());
  message(kDocument, text("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"));
  message(kVideo, bmffMovie("mp42", "avc1"));
  message(kVideoThumb, jpegImage(64, 36, 35));

  add(smb, "ChatStorage.sqlite", database("whatsapp_chatstorage", "whatsapp_smb_chats"));
  add(smb, "Library/Preferences/" + std::string(kBusinessGroupID) + ".plist",
      preferences(Value::dict({{"OwnJabberID", "15550009999@s.whatsapp.net"}}), plist::PlistFormat::Xml));
  return files;
}

}  // namespace tovrax::sampletree::whatsapp
