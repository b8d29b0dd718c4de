// The address book of an extracted tree: contacts with their values, linked cards merged, their
// pictures, and the vCard export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::readers {

struct ContactValue {
  std::string label, value;
  static constexpr auto fields() {
    return std::tuple{rec::field("Label", &ContactValue::label), rec::field("Value", &ContactValue::value)};
  }
  friend bool operator==(const ContactValue&, const ContactValue&) = default;
};

struct BackupContact {
  int64_t id = 0;
  std::string firstName, lastName, organization, phone;
  std::string nickname, jobTitle, department, note;
  std::vector<ContactValue> phones, emails, urls, addresses;
  bool hasAvatar = false;
  int64_t avatarID = 0;
  static constexpr auto fields() {
    constexpr rec::Opts omit{.omitEmpty = true};
    return std::tuple{rec::field("ID", &BackupContact::id),
                      rec::field("FirstName", &BackupContact::firstName),
                      rec::field("LastName", &BackupContact::lastName),
                      rec::field("Organization", &BackupContact::organization),
                      rec::field("Phone", &BackupContact::phone),
                      rec::field("Nickname", &BackupContact::nickname, omit),
                      rec::field("JobTitle", &BackupContact::jobTitle, omit),
                      rec::field("Department", &BackupContact::department, omit),
                      rec::field("Note", &BackupContact::note, omit),
                      rec::field("Phones", &BackupContact::phones, omit),
                      rec::field("Emails", &BackupContact::emails, omit),
                      rec::field("URLs", &BackupContact::urls, omit),
                      rec::field("Addresses", &BackupContact::addresses, omit),
                      rec::field("HasAvatar", &BackupContact::hasAvatar),
                      rec::field("AvatarID", &BackupContact::avatarID)};
  }
};

Result<std::vector<BackupContact>> queryBackupContacts(const std::filesystem::path& root);
// The display label of a stored label token, in the UI language; other labels as stored.
std::string contactLabelName(std::string_view stored);
// One multi-line text of an address's (key, value) parts.
std::string formatPostalAddress(const std::map<std::string, std::string>& parts);
void mergeLinkedContact(BackupContact& target, const BackupContact& other);

// person id -> picture bytes for the ids that have a non-empty picture (empty on any failure).
std::map<int64_t, Bytes> readContactImage(const std::filesystem::path& root, const std::vector<int64_t>& ids);
// The picture's type by its first bytes ("image/png", "image/gif", ...; empty for bytes that are no
// picture), and its file extension without the dot ("img" for anything else).
std::string contactImageType(ByteView b);
std::string contactImageExt(ByteView b);
// The picture as a data URL; "" when there is none.
app::ResultEnvelope readContactAvatar(const std::filesystem::path& root, int64_t id);

// Backslash, ";" and "," escaped, line breaks as the two characters \n.
std::string escapeICSText(std::string_view s);
// A line of at most 75 bytes, continuation pieces of 74 after one space; each ends with CRLF.
std::string foldVCardLine(std::string_view line);
std::string buildContactsVCard(const std::vector<BackupContact>& contacts, const std::map<int64_t, Bytes>& pictures);
// The picture key of a contact: AvatarID, or ID when that is 0.
int64_t contactAvatarKey(const BackupContact& c);
app::ResultEnvelope exportContactsVCard(const std::filesystem::path& root, std::string_view payload);

// Shared by the table and spreadsheet exports.
// "label: value" lines of the non-blank values; fold turns white-space runs into one space.
std::string joinLabeledFields(const std::vector<ContactValue>& values, bool fold);
// Last and first name, else the phone, else "Contact <id>".
std::string contactDisplayName(const BackupContact& c);

}  // namespace tovrax::readers

namespace tovrax::readers {
// Writes each distinct picture of the contacts into "avatars" of the media folder beside the
// export file and answers avatar key -> relative path. Nothing is created without pictures.
Result<std::map<int64_t, std::string>> saveContactImages(std::string_view exportPath,
                                                         const std::vector<BackupContact>& contacts,
                                                         const std::map<int64_t, Bytes>& images);
}  // namespace tovrax::readers
