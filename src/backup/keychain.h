// The keychain of an extracted tree: items decrypted one by one with the backup's class keys
// (version-3 items: a wrapped item key, AES in counter mode from the block 00..01, a DER attribute
// set), or, for a keychain list that is not encrypted, found by walking it. Also the rule that
// turns stored bytes into display text, which the data readers share.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/keybag.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "db/sqlite.h"
#include "plist/value.h"

namespace tovrax::backup {

struct KeychainItem {
  std::string Class, Service, Account, Label, AccessGroup, Protection, Created, Modified, Secret;
  bool IsLogin = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("Class", &KeychainItem::Class), rec::field("Service", &KeychainItem::Service),
                      rec::field("Account", &KeychainItem::Account), rec::field("Label", &KeychainItem::Label),
                      rec::field("AccessGroup", &KeychainItem::AccessGroup),
                      rec::field("Protection", &KeychainItem::Protection), rec::field("Created", &KeychainItem::Created),
                      rec::field("Modified", &KeychainItem::Modified), rec::field("Secret", &KeychainItem::Secret),
                      rec::field("IsLogin", &KeychainItem::IsLogin)};
  }
};

// The password errors of a keychain read; the page shows their catalogue texts.
inline const Sentinel errKeychainPasswordRequired{"backup_password_required"};
inline const Sentinel errKeychainPasswordWrong{"backup_password_wrong"};

// AES-CTR from the counter block 00..01 over the encrypted part without its last 16 bytes (the
// authentication tag, not checked); none for a bad key or a part shorter than 16 bytes.
std::optional<Bytes> aesCTRDecrypt(ByteView key, ByteView encrypted);

struct DERElement {
  uint8_t tag = 0;
  ByteView content, rest;
  bool valid = false;
};
DERElement readDERElement(ByteView b);
// key -> value of the attribute set; none when the outer element is invalid.
std::optional<std::map<std::string, Bytes>> parseDERAttributes(ByteView plain);

bool isPrintableText(std::string_view t);
bool isReadableSecret(ByteView b);
std::string keychainBytesText(ByteView b);
std::string keychainItemKind(std::string_view classKey, const std::map<std::string, Bytes>& attributes, ByteView v);
std::string keychainSecretText(std::string_view classKey, const std::map<std::string, Bytes>& attributes);
std::string keychainClassLabel(std::string_view classKey);
std::string keychainProtectionLabel(uint32_t protectionClass);

// The display text of any stored value: bytes through keychainBytesText, text trimmed, the rest as
// sqlValueToText gives it.
std::string anyValueText(const db::SqlValue& v);

std::vector<KeychainItem> decodeKeychainItems(const plist::ValuePtr& keychain, const BackupKeybag* keybag, size_t limit);
// The items of a keychain list that is not encrypted. Each node is visited once however often the
// list names it; answers how many lists and dictionaries were walked.
size_t flattenKeychainValue(const plist::ValuePtr& value, std::vector<KeychainItem>& items, std::set<std::string>& seen,
                            size_t limit);

// The items of an extracted tree's keychain; an empty list when the tree has none.
Result<std::vector<KeychainItem>> loadBackupKeychain(std::string_view treePath, std::string_view password);

}  // namespace tovrax::backup
