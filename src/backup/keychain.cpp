#include "backup/keychain.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "app/catalogue.h"
#include "app/envelope.h"
#include "backup/contents.h"
#include "backup/contents_protocol.h"
#include "base/json.h"
#include "backup/record_paths.h"
#include "backup/service.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "plist/plist.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

constexpr size_t kKeychainCap = size_t{256} << 20;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* ctrFor(size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

uint32_t le32(ByteView b) { return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24); }

std::string_view withoutTrailingZeros(ByteView b) {
  std::string_view t = asText(b);
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  return t;
}

std::string attrText(const std::map<std::string, Bytes>& a, std::string_view key) {
  auto it = a.find(std::string(key));
  return it == a.end() ? std::string() : std::string(withoutTrailingZeros(it->second));
}

const char* pick(const char* en, const char* zh) { return app::IsEnglish() ? en : zh; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string dedupKey(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (auto p : parts) {
    k += p;
    k += '\0';
  }
  return k;
}

db::SqlValue plistToSqlValue(const plist::ValuePtr& v) {
  if (!v) return std::monostate{};
  switch (v->kind()) {
    case plist::Kind::String: return v->str();
    case plist::Kind::Integer:
      if (auto i = v->asInt()) return *i;
      return double(v->bits());
    case plist::Kind::Real: return v->realValue();
    case plist::Kind::Boolean: return v->boolValue();
    case plist::Kind::Data: return v->bytes();
    case plist::Kind::Date:
      // A date the clock cannot hold has no time to show.
      if (auto t = unixTime(v->dateValue().seconds, v->dateValue().nanos)) return *t;
      return std::monostate{};
    default: return std::monostate{};
  }
}

// The first of the keys present in the dictionary, as text.
std::string firstField(const plist::ValuePtr& dict, std::initializer_list<std::string_view> keys, bool secret = false) {
  for (auto k : keys)
    if (plist::ValuePtr v = dict->get(k)) {
      db::SqlValue sv = plistToSqlValue(v);
      return secret ? anyValueText(sv) : db::sqlValueToText(sv);
    }
  return "";
}

// Entries whose values hold secrets or keys are not searched for further items.
bool skipsDescent(std::string_view key) {
  std::string k = lowerAscii(key);
  if (k == "data" || k == "v_data" || k == "secret" || k == "key" || k == "password") return true;
  return contains(k, "secret") || contains(k, "token") || contains(k, "passwd") || contains(k, "privkey");
}

}  // namespace

std::optional<Bytes> aesCTRDecrypt(ByteView key, ByteView encrypted) {
  const EVP_CIPHER* cipher = ctrFor(key.size());
  if (!cipher || encrypted.size() < 16) return std::nullopt;
  static const uint8_t kCounter[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), kCounter) != 1) return std::nullopt;
  ByteView body = encrypted.first(encrypted.size() - 16);
  Bytes out(body.size());
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, body.data(), int(body.size())) != 1)
    return std::nullopt;
  return out;
}

DERElement readDERElement(ByteView b) {
  DERElement e;
  if (b.size() < 2) return e;
  e.tag = b[0];
  size_t len = b[1], hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || b.size() < 2 + n) return e;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
    hdr += n;
  }
  if (b.size() - hdr < len) return e;
  e.content = b.subspan(hdr, len);
  e.rest = b.subspan(hdr + len);
  e.valid = true;
  return e;
}

std::optional<std::map<std::string, Bytes>> parseDERAttributes(ByteView plain) {
  DERElement outer = readDERElement(plain);
  if (!outer.valid) return std::nullopt;
  std::map<std::string, Bytes> attrs;
  ByteView run = outer.content;
  while (!run.empty()) {
    DERElement entry = readDERElement(run);
    if (!entry.valid) break;
    run = entry.rest;
    DERElement key = readDERElement(entry.content);
    if (!key.valid) continue;
    DERElement value = readDERElement(key.rest);
    attrs[toString(key.content)] = value.valid ? Bytes(value.content.begin(), value.content.end()) : Bytes{};
  }
  return attrs;
}

std::optional<std::map<std::string, Bytes>> BackupKeybag::decryptItem(ByteView blob) const {
  if (blob.size() < 16 || le32(blob) != rc::kKeychainItemVersion) return std::nullopt;
  uint32_t cls = le32(blob.subspan(4)), wrappedLength = le32(blob.subspan(8));
  if (blob.size() - 12 < wrappedLength) return std::nullopt;
  const Bytes* classKey = this->classKey(cls);
  if (!classKey) return std::nullopt;
  auto itemKey = aesKeyUnwrap(*classKey, blob.subspan(12, wrappedLength));
  if (!itemKey) return std::nullopt;
  auto plain = aesCTRDecrypt(*itemKey, blob.subspan(12 + wrappedLength));
  wipe(*itemKey);
  if (!plain) return std::nullopt;
  auto attrs = parseDERAttributes(*plain);
  wipe(*plain);
  return attrs;
}

bool isPrintableText(std::string_view t) {
  if (firstInvalidUtf8(t) != std::string_view::npos) return false;
  for (unsigned char c : t)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
  return true;
}

bool isReadableSecret(ByteView b) {
  if (b.empty()) return false;
  std::string_view t = withoutTrailingZeros(b);
  return !t.empty() && isPrintableText(t);
}

std::string keychainBytesText(ByteView b) {
  if (b.empty()) return "";
  std::string_view t = withoutTrailingZeros(b);
  if (!t.empty() && isPrintableText(t)) return std::string(t);
  return std::string("[") + pick("binary", "二进制数据") + "]";
}

std::string keychainItemKind(std::string_view classKey, const std::map<std::string, Bytes>& attributes, ByteView v) {
  std::string label = attrText(attributes, rc::kAttrLabel), service = attrText(attributes, rc::kAttrService);
  if (label.starts_with(rc::kCloudKeyLabelPrefix) || contains(label, rc::kCloudKeyLabelMarker))
    return pick("iCloud key", "iCloud 密钥");
  if (contains(label, rc::kMessagingLabelMarker) || contains(service, rc::kMessagingServiceMarker))
    return pick("messaging key", "信息密钥");
  if (classKey == "cert") return pick("certificate", "证书");
  if (classKey == "keys") return pick("key", "密钥");
  if (contains(lowerAscii(label + service), "token")) return pick("token", "令牌");
  if (asText(v).starts_with(rc::kPlistDataPrefix)) return pick("data", "数据");
  if (!v.empty() && v[0] == 0x30) return pick("DER data", "DER 数据");
  return pick("binary", "二进制数据");
}

std::string keychainSecretText(std::string_view classKey, const std::map<std::string, Bytes>& attributes) {
  auto it = attributes.find(std::string(rc::kItemData));
  if (it == attributes.end() || it->second.empty()) return "";
  std::string_view t = withoutTrailingZeros(it->second);
  if (!t.empty() && isPrintableText(t)) return std::string(t);
  return "[" + keychainItemKind(classKey, attributes, it->second) + "]";
}

std::string keychainClassLabel(std::string_view classKey) {
  if (classKey == "genp") return pick("Password", "密码");
  if (classKey == "inet") return pick("Internet password", "互联网密码");
  if (classKey == "cert") return pick("Certificate", "证书");
  if (classKey == "keys") return pick("Key", "密钥");
  return std::string(classKey);
}

std::string keychainProtectionLabel(uint32_t c) {
  switch (c) {
    case 6: return pick("When unlocked", "解锁时");
    case 7: return pick("After first unlock", "首次解锁后");
    case 8: return pick("Always", "始终");
    case 9: return pick("When unlocked, this device only", "解锁时（仅限本设备）");
    case 10: return pick("After first unlock, this device only", "首次解锁后（仅限本设备）");
    case 11: return pick("Always, this device only", "始终（仅限本设备）");
    default: return "";
  }
}

std::string anyValueText(const db::SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "";
  if (const auto* b = std::get_if<Bytes>(&v)) return keychainBytesText(*b);
  if (const auto* s = std::get_if<std::string>(&v)) return trimSpace(*s);
  return db::sqlValueToText(v);
}

std::vector<KeychainItem> decodeKeychainItems(const plist::ValuePtr& keychain, const BackupKeybag* keybag, size_t limit) {
  std::vector<KeychainItem> items;
  if (!keybag || !keychain || !keychain->isDict()) return items;
  std::set<std::string> seen;
  for (auto classKey : rc::kKeychainClasses) {
    plist::ValuePtr list = keychain->get(classKey);
    if (!list || !list->isArray()) continue;
    for (const auto& element : list->items()) {
      if (!element || !element->isDict()) continue;
      plist::ValuePtr data = element->get(rc::kItemData);
      if (!data || !data->isData() || data->bytes().size() < 12) continue;
      ByteView blob = data->bytes();
      auto attrs = keybag->decryptItem(blob);
      if (!attrs) continue;
      KeychainItem it;
      it.Class = keychainClassLabel(classKey);
      it.Service = attrText(*attrs, rc::kAttrService);
      if (it.Service.empty()) it.Service = attrText(*attrs, rc::kAttrServer);
      it.Account = attrText(*attrs, rc::kAttrAccount);
      it.Label = attrText(*attrs, rc::kAttrLabel);
      if (it.Label.empty()) it.Label = attrText(*attrs, rc::kAttrDescription);
      it.AccessGroup = attrText(*attrs, rc::kAttrAccessGroup);
      it.Protection = keychainProtectionLabel(le32(blob.subspan(4)));
      it.Secret = keychainSecretText(classKey, *attrs);
      auto secret = attrs->find(std::string(rc::kItemData));
      it.IsLogin = classKey == "inet" && it.AccessGroup == rc::kWebLoginAccessGroup && secret != attrs->end() &&
                   isReadableSecret(secret->second);
      for (auto& [k, v] : *attrs) wipe(v);
      if (it.Service.empty() && it.Account.empty() && it.Label.empty() && it.AccessGroup.empty()) continue;
      if (!seen.insert(dedupKey({it.Class, it.Service, it.Account, it.AccessGroup, it.Label})).second) continue;
      items.push_back(std::move(it));
      if (items.size() >= limit) return items;
    }
  }
  return items;
}

namespace {

// One walk of a keychain list: a binary list can name one node from many places (a few hundred
// bytes naming 4^40 paths), so each node is visited once; the items a node gives do not depend on
// the path to it. Nesting is bounded too, deeper than any keychain holds.
constexpr size_t kFlattenDepth = 128;

struct FlattenWalk {
  std::vector<KeychainItem>& items;
  std::set<std::string>& seen;
  size_t limit;
  std::unordered_set<const plist::Value*> visited;
  size_t walked = 0;  // lists and dictionaries walked
};

void flattenNode(FlattenWalk& w, const plist::ValuePtr& value, size_t depth) {
  if (w.items.size() >= w.limit || !value || depth > kFlattenDepth) return;
  if (!value->isArray() && !value->isDict()) return;
  if (!w.visited.insert(value.get()).second) return;
  ++w.walked;
  if (value->isArray()) {
    for (const auto& e : value->items()) flattenNode(w, e, depth + 1);
    return;
  }
  KeychainItem it;
  it.Class = firstField(value, {"class", "Class", "kSecClass"});
  it.Service = firstField(value, {"svce", "service", "Service"});
  it.Account = firstField(value, {"acct", "account", "Account"});
  it.Label = firstField(value, {"labl", "label", "Label", "desc"});
  it.AccessGroup = firstField(value, {"agrp", "accessGroup", "AccessGroup"});
  it.Protection = firstField(value, {"pdmn", "protection", "Protection"});
  it.Created = firstField(value, {"cdat", "created", "Created"});
  it.Modified = firstField(value, {"mdat", "modified", "Modified"});
  it.Secret = firstField(value, {"data", "Data", "v_Data", "secret", "password", "Password"}, true);
  if (!it.Class.empty() || !it.Service.empty() || !it.Account.empty() || !it.Label.empty() || !it.AccessGroup.empty()) {
    if (w.seen.insert(dedupKey({it.Class, it.Service, it.Account, it.Label, it.AccessGroup, it.Protection})).second)
      w.items.push_back(std::move(it));
  }
  for (size_t i = 0; i < value->keys().size(); ++i) {
    if (w.items.size() >= w.limit) return;
    if (skipsDescent(value->keys()[i])) continue;
    flattenNode(w, value->values()[i], depth + 1);
  }
}

}  // namespace

size_t flattenKeychainValue(const plist::ValuePtr& value, std::vector<KeychainItem>& items, std::set<std::string>& seen,
                            size_t limit) {
  FlattenWalk walk{items, seen, limit, {}};
  flattenNode(walk, value, 0);
  return walk.walked;
}

Result<std::vector<KeychainItem>> loadBackupKeychain(std::string_view treePath, std::string_view password) {
  fs::path file(treePath);
  for (auto part : rc::kKeychainParts) file /= std::string(part);
  // Opened as the tree's own regular file: a link (also in a folder above it) is refused, never
  // followed to a file elsewhere.
  auto bytes = readTreeFile(treePath, file, kKeychainCap);
  if (!bytes) {
    if (bytes.error().is(errNotTreeFile)) return fail(std::move(bytes).error());
    if (errnoOf(bytes.error()) == ENOENT || errnoOf(bytes.error()) == ENOTDIR) return std::vector<KeychainItem>{};
    return fail(wrap("read the keychain", std::move(bytes).error()));
  }
  auto tree = plist::DecodePlistTree(*bytes);
  if (!tree) return fail(wrap("decode the keychain", std::move(tree).error()));
  if (!*tree || !(*tree)->isDict()) return fail("decode the keychain: not a dictionary");
  std::string record = cutUnbackSuffix(treePath);
  std::vector<KeychainItem> items;
  if (auto encrypted = isRecordEncrypted(treePath); encrypted && *encrypted) {
    if (password.empty()) return fail(errKeychainPasswordRequired);
    auto keybag = unlockBackupKeybag(record, password);
    if (!keybag) return fail(errKeychainPasswordWrong);
    items = decodeKeychainItems(*tree, &*keybag, rc::kKeychainItemLimit);
  } else {
    auto keybag = unlockBackupKeybag(record, "");
    if (keybag) items = decodeKeychainItems(*tree, &*keybag, rc::kKeychainItemLimit);
    if (items.empty()) {
      std::set<std::string> seen;
      flattenKeychainValue(*tree, items, seen, rc::kKeychainFlattenLimit);
    }
  }
  return items;
}

ResultEnvelope BackupService::ValidateUnbackKeychainPassword(const std::string& path, const std::string& password) {
  if (auto refused = app::refuseTreeRoot(path)) return *refused;
  auto tree = checkedTreePath(*this, path);
  if (!tree) return refuseLocalized(tree.error());
  auto encrypted = isRecordEncrypted(tree->string());
  if (!encrypted || !*encrypted) return app::success(true);
  if (password.empty()) return app::TranslateError(Error(errKeychainPasswordRequired));
  if (!unlockBackupKeybag(cutUnbackSuffix(tree->string()), password))
    return app::TranslateError(Error(errKeychainPasswordWrong));
  return app::success(true);
}

ResultEnvelope BackupService::ReadUnbackKeychain(const std::string& path, const std::string& password) {
  if (auto refused = app::refuseTreeRoot(path)) return *refused;
  auto tree = checkedTreePath(*this, path);
  if (!tree) return refuseLocalized(tree.error());
  auto items = loadBackupKeychain(tree->string(), password);
  if (!items) return app::TranslateError(items.error());
  return app::success(json::encode(*items));
}

}  // namespace tovrax::backup
