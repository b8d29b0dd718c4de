/*
 * Reads the address book of an extracted tree into contact records and turns those records into
 * vCard text, data URLs and picture files. queryBackupContacts does the main pass: persons first,
 * then address parts, then the values hung on each person, then the owners of pictures from a
 * second database, and last the merge of linked cards. The avatar id ties a contact to its
 * picture: it is set on reading, carried along by the merge, and looked up through
 * contactAvatarKey by the exports. A failure on the persons query is an error, while failures on
 * values or pictures only leave those details out.
 */
#include "readers/contacts.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <set>
#include <unordered_map>

#include "app/catalogue.h"
#include "base/text.h"
#include "db/sqlite.h"
#include "export/dataurl.h"
#include "export/dialogs.h"
#include "export/media_folder.h"
#include "export/sniff.h"
#include "readers/addressbook_db.h"
#include "readers/frame.h"
#include "readers/system.h"

namespace tovrax::readers {
namespace {

namespace ab = addressbook;

std::filesystem::path bookPath(const std::filesystem::path& root, std::string_view file) {
  return readerPath(root, {"var", "mobile", "Library", std::string(ab::kFolder), std::string(file)});
}

// Only the value decides what is a duplicate, so a number already present as "Home" is not added
// again as "Work" and the first label stays. Empty values are skipped; duplicates already inside
// the target are left alone.
void appendUnique(std::vector<ContactValue>& to, const std::vector<ContactValue>& from) {
  std::set<std::string> present;
  for (const auto& v : to) present.insert(v.value);
  for (const auto& v : from)
    if (!v.value.empty() && present.insert(v.value).second) to.push_back(v);
}

// Pictures are an extra, so a missing or failing image database answers the ids gathered so far
// instead of an error, and the contacts are still listed.
std::set<int64_t> contactImageOwnerIDs(const std::filesystem::path& root) {
  std::set<int64_t> ids;
  auto d = openIfPresent(root, bookPath(root, ab::kImagesFile));
  if (!d || !*d) return ids;
  auto st = (*d)->prepare(ab::kImageOwnersQuery);
  if (!st) return ids;
  while (true) {
    // A failed step ends the loop just as the last row does.
    auto more = st->step();
    if (!more || !*more) break;
    ids.insert(st->int64(0));
  }
  return ids;
}

// The one-row picture query; empty bytes when there is none or it fails.
Bytes pictureOf(db::Database& d, int64_t id) {
  auto st = d.prepare(ab::kImageQuery);
  if (!st || !st->bind(1, id)) return {};
  auto more = st->step();
  if (!more || !*more) return {};
  return st->blob(0);
}

}  // namespace

std::string contactLabelName(std::string_view stored) {
  for (const auto& l : ab::kLabels)
    if (l.token == stored) return std::string(app::IsEnglish() ? l.english : l.chinese);
  return std::string(stored);
}

// Known keys come first in the order of kAddressOrder, then the other keys in the map's own sorted
// order, except the hidden one. Blank parts leave no empty line.
std::string formatPostalAddress(const std::map<std::string, std::string>& parts) {
  std::vector<std::string> lines;
  std::set<std::string_view> used;
  auto add = [&](const std::string& value) {
    std::string v = trimSpace(value);
    if (v.empty()) return false;
    // A line break inside a part becomes a space so that each part stays on one line: "1 Main
    // St\nApt 2" gives "1 Main St Apt 2".
    for (char& c : v)
      if (c == '\n') c = ' ';
    lines.push_back(std::move(v));
    return true;
  };
  for (auto key : ab::kAddressOrder) {
    auto it = parts.find(std::string(key));
    // A key counts as used only when its text was added; a blank one comes round again in the
    // second loop and is refused there too.
    if (it != parts.end() && add(it->second)) used.insert(key);
  }
  for (const auto& [k, v] : parts) {
    if (used.contains(k) || k == ab::kHiddenAddressKey) continue;
    add(v);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The target wins wherever it already has something, and its id never changes. The lists are
// joined without repeating a value.
void mergeLinkedContact(BackupContact& target, const BackupContact& other) {
  // The two names are taken over as a pair, and only when both are empty, so a first name from one
  // card is never put beside a last name from another.
  if (target.firstName.empty() && target.lastName.empty()) {
    target.firstName = other.firstName;
    target.lastName = other.lastName;
  }
  if (target.organization.empty()) target.organization = other.organization;
  if (target.note.empty()) target.note = other.note;
  appendUnique(target.phones, other.phones);
  appendUnique(target.emails, other.emails);
  appendUnique(target.urls, other.urls);
  appendUnique(target.addresses, other.addresses);
  if (!target.hasAvatar && other.hasAvatar) {
    target.hasAvatar = true;
    // The id must move with the flag: when card 5 has no picture and linked card 9 has one, the
    // merged contact keeps id 5 but finds its picture under 9.
    target.avatarID = other.avatarID;
  }
}

// A missing database answers an empty list. The order is that of the persons query, and a group of
// linked cards stands where its first card stood.
Result<std::vector<BackupContact>> queryBackupContacts(const std::filesystem::path& root) {
  auto opened = TRY(openIfPresent(root, bookPath(root, ab::kFile)));
  if (!opened) return std::vector<BackupContact>{};
  db::Database& d = *opened;

  std::vector<BackupContact> contacts;
  std::vector<int64_t> links;
  // Maps a person's row id to an index in contacts; an index stays right while the vector grows,
  // where a pointer would not.
  std::unordered_map<int64_t, size_t> byID;
  {
    auto st = TRY(d.prepare(ab::kPersonsQuery));
    while (TRY(st.step())) {
      BackupContact c;
      c.id = st.int64(0);
      c.firstName = st.text(1);
      c.lastName = st.text(2);
      c.organization = st.text(3);
      c.nickname = st.text(4);
      c.jobTitle = st.text(5);
      c.department = st.text(6);
      c.note = st.text(7);
      // The first row of an id wins. Leaving before the pushes below keeps links and contacts the
      // same length, which the merge at the end relies on.
      if (byID.contains(c.id)) continue;
      byID[c.id] = contacts.size();
      links.push_back(st.int64(8));
      contacts.push_back(std::move(c));
    }
  }

  // Address parts; a failure leaves addresses without parts.
  std::unordered_map<int64_t, std::map<std::string, std::string>> addressParts;
  // Parts are gathered by the id of the value row they belong to, and have to be complete before
  // the values loop looks them up.
  if (auto st = d.prepare(ab::kEntriesQuery)) {
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      std::string key = st->text(1);
      if (key.empty()) continue;
      addressParts[st->int64(0)][key] = st->text(2);
    }
  }

  if (auto st = d.prepare(ab::kValuesQuery)) {
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      // Values whose owner was not among the persons read are ignored.
      auto it = byID.find(st->int64(0));
      if (it == byID.end()) continue;
      BackupContact& c = contacts[it->second];
      std::string label = contactLabelName(st->text(3));
      std::string value = st->text(4);
      switch (st->int64(1)) {
        case ab::kPhone:
          if (value.empty()) break;
          // The single phone field keeps the first non-empty number in query order; the same
          // number also goes into the list.
          if (c.phone.empty()) c.phone = value;
          c.phones.push_back({label, value});
          break;
        case ab::kEmail:
          if (!value.empty()) c.emails.push_back({label, value});
          break;
        case ab::kURL:
          if (!value.empty()) c.urls.push_back({label, value});
          break;
        case ab::kAddress: {
          // An address is made from its parts alone. Without parts, or with blank ones only, no
          // address is added.
          auto parts = addressParts.find(st->int64(2));
          std::string text = parts == addressParts.end() ? "" : formatPostalAddress(parts->second);
          if (!text.empty()) c.addresses.push_back({label, std::move(text)});
          break;
        }
        default: break;
      }
    }
  }
  // Each statement above lives in a scope of its own, so none is still open when the database is
  // closed.
  d.close();

  // This has to come before the merge, which can only pass on a picture that is already marked.
  // Owners without a contact are skipped.
  for (int64_t id : contactImageOwnerIDs(root))
    if (auto it = byID.find(id); it != byID.end()) {
      contacts[it->second].hasAvatar = true;
      contacts[it->second].avatarID = id;
    }

  std::vector<BackupContact> out;
  std::unordered_map<int64_t, size_t> firstOfLink;  // link id -> index in out
  for (size_t i = 0; i < contacts.size(); i++) {
    int64_t link = links[i];
    // A link of 0 or less means the card stands alone. With links 7, 0, 7 the third card is merged
    // into the first, and the result holds two contacts.
    if (link > 0) {
      if (auto it = firstOfLink.find(link); it != firstOfLink.end()) {
        mergeLinkedContact(out[it->second], contacts[i]);
        continue;
      }
      // The size before the push is the index this card is about to get.
      firstOfLink[link] = out.size();
    }
    out.push_back(std::move(contacts[i]));
  }
  return out;
}

// One open database serves all ids, and an id already found is not read again. An id without a
// picture has no entry, so callers must look up with find.
std::map<int64_t, Bytes> readContactImage(const std::filesystem::path& root, const std::vector<int64_t>& ids) {
  std::map<int64_t, Bytes> out;
  if (ids.empty()) return out;
  auto d = openIfPresent(root, bookPath(root, ab::kImagesFile));
  if (!d || !*d) return out;
  for (int64_t id : ids) {
    if (out.contains(id)) continue;
    Bytes b = pictureOf(**d, id);
    if (!b.empty()) out[id] = std::move(b);
  }
  return out;
}

std::string contactImageType(ByteView b) {
  std::string_view t = exporter::sniffContentType(b);
  return t.starts_with("image/") ? std::string(t) : std::string();
}

// Drops the leading dot. The extension must not be empty, since substr(1) on an empty string
// throws.
std::string contactImageExt(ByteView b) { return exporter::imageExtFromContent(b).substr(1); }

// A database that exists but cannot be opened is reported here, unlike in readContactImage. A
// missing database, a missing picture and a failed picture query all answer an empty string.
app::ResultEnvelope readContactAvatar(const std::filesystem::path& root, int64_t id) {
  auto d = openIfPresent(root, bookPath(root, ab::kImagesFile));
  if (!d) return app::TranslateError(d.error());
  if (!*d) return app::success("");
  Bytes b = pictureOf(**d, id);
  if (b.empty()) return app::success("");
  return app::success(exporter::bytesToDataURL(b));
}

std::string escapeICSText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\r':
        // CR LF is one line break, so its LF is skipped; a CR by itself counts as a break too.
        if (i + 1 < s.size() && s[i + 1] == '\n') i++;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// A line of 160 bytes becomes pieces of 75, 74 and 11; with its leading space a full continuation
// is again 75 bytes. The cut counts bytes, not characters, which suits the ASCII PHOTO line it is
// given here.
std::string foldVCardLine(std::string_view line) {
  if (line.size() <= 75) return std::string(line) + "\r\n";
  std::string out(line.substr(0, 75));
  out += "\r\n";
  for (size_t at = 75; at < line.size(); at += 74) {
    out += ' ';
    out += line.substr(at, 74);
    out += "\r\n";
  }
  return out;
}

int64_t contactAvatarKey(const BackupContact& c) { return c.avatarID != 0 ? c.avatarID : c.id; }

std::string buildContactsVCard(const std::vector<BackupContact>& contacts, const std::map<int64_t, Bytes>& pictures) {
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  for (const auto& c : contacts) {
    line("BEGIN:VCARD");
    line("VERSION:3.0");
    // N has five parts split by semicolons: family, given, and three left empty. Each part is
    // escaped by itself, so a semicolon inside a name does not start a new part.
    line("N:" + escapeICSText(c.lastName) + ";" + escapeICSText(c.firstName) + ";;;");
    // vCard 3.0 requires FN, so the line is written even when name, organization and nickname are
    // all blank.
    std::string display = trimSpace(c.firstName + " " + c.lastName);
    if (display.empty()) display = trimSpace(c.organization);
    if (display.empty()) display = trimSpace(c.nickname);
    line("FN:" + escapeICSText(display));
    if (!c.organization.empty() || !c.department.empty())
      line("ORG:" + escapeICSText(c.organization) + ";" + escapeICSText(c.department));
    if (!c.jobTitle.empty()) line("TITLE:" + escapeICSText(c.jobTitle));
    if (!c.nickname.empty()) line("NICKNAME:" + escapeICSText(c.nickname));
    for (const auto& v : c.phones) line("TEL:" + escapeICSText(v.value));
    for (const auto& v : c.emails) line("EMAIL:" + escapeICSText(v.value));
    for (const auto& v : c.urls) line("URL:" + escapeICSText(v.value));
    // ADR has seven parts; the whole address text goes into the third, the street, with its line
    // breaks escaped.
    for (const auto& v : c.addresses) line("ADR:;;" + escapeICSText(v.value) + ";;;;");
    if (!c.note.empty()) line("NOTE:" + escapeICSText(c.note));
    if (c.hasAvatar)
      if (auto it = pictures.find(contactAvatarKey(c)); it != pictures.end() && !it->second.empty()) {
        // The type the bytes say ("image/gif" -> GIF); bytes that are no picture are left out.
        std::string type = contactImageType(it->second);
        // toupper is undefined for negative values, which a plain char may hold, hence the cast.
        for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The check for an empty type also guards substr(6), which cuts off "IMAGE/" and would
        // throw on an empty string.
        if (!type.empty())
          out += foldVCardLine("PHOTO;ENCODING=b;TYPE=" + type.substr(6) + ":" + base64Encode(it->second));
      }
    line("END:VCARD");
  }
  return out;
}

app::ResultEnvelope exportContactsVCard(const std::filesystem::path& root, std::string_view payload) {
  auto contacts = decodeItemsOrReadAll<BackupContact>(payload, [&] { return queryBackupContacts(root); });
  if (!contacts) return app::TranslateError(contacts.error());
  // The keys must come from contactAvatarKey, because buildContactsVCard looks the pictures up the
  // same way.
  std::vector<int64_t> keys;
  for (const auto& c : *contacts)
    if (c.hasAvatar) keys.push_back(contactAvatarKey(c));
  auto pictures = readContactImage(root, keys);
  return exporter::saveBytesWithDialog("contacts_" + localFileStamp() + ".vcf", app::Localize("export_contacts_title"),
                                       app::Localize("export_vcard_filter"), "*.vcf",
                                       buildContactsVCard(*contacts, pictures));
}

std::string joinLabeledFields(const std::vector<ContactValue>& values, bool fold) {
  std::string out;
  for (const auto& v : values) {
    std::string value = trimSpace(v.value);
    if (value.empty()) continue;
    if (fold) {
      std::string folded;
      bool space = false;
      for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
          space = true;
          continue;
        }
        // A run of white space is written as one space, and only once another character follows,
        // so "a \t\n b" becomes "a b".
        if (space) folded += ' ';
        space = false;
        folded += c;
      }
      value = std::move(folded);
    }
    std::string label = trimSpace(v.label);
    if (!out.empty()) out += "\n";
    out += label.empty() ? value : label + ": " + value;
  }
  return out;
}

std::string contactDisplayName(const BackupContact& c) {
  std::string name = trimSpace(c.lastName + " " + c.firstName);
  if (name.empty()) name = c.phone;
  if (name.empty()) name = "Contact " + std::to_string(c.id);
  return name;
}

Result<std::map<int64_t, std::string>> saveContactImages(std::string_view exportPath,
                                                         const std::vector<BackupContact>& contacts,
                                                         const std::map<int64_t, Bytes>& images) {
  std::map<int64_t, std::string> out;
  if (images.empty()) return out;
  auto folder = exporter::ExportMediaFolder::besideFile(exportPath);
  for (const auto& c : contacts) {
    if (!c.hasAvatar) continue;
    int64_t key = contactAvatarKey(c);
    // Contacts that share a picture key share one file, named after the first of them.
    if (out.contains(key)) continue;
    auto it = images.find(key);
    if (it == images.end() || it->second.empty()) continue;
    // A failed save ends the whole export step with its error; files saved before it are not
    // removed here.
    std::string rel = TRY(folder.Save("avatars", contactDisplayName(c) + "." + contactImageExt(it->second), it->second));
    if (!rel.empty()) out[key] = std::move(rel);
  }
  return out;
}

}  // namespace tovrax::readers
