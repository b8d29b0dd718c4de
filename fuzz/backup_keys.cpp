// Fuzzes what an encrypted record and its tree hand to the key and keychain readers: the input is
// split into a keybag blob, a file-record archive, a DER attribute set and a keychain list. Parsed
// attribute sets are written as DER again and must parse back to the same map.
#include <cstdint>
#include <cstdlib>

#include "backup/decrypt.h"
#include "backup/keybag.h"
#include "backup/keychain.h"
#include "plist/plist.h"

using namespace tovrax;

namespace {
ByteView take(ByteView& in) {
  if (in.size() < 2) {
    ByteView all = in;
    in = {};
    return all;
  }
  size_t n = std::min<size_t>((size_t(in[0]) << 8 | in[1]), in.size() - 2);
  ByteView part = in.subspan(2, n);
  in = in.subspan(2 + n);
  return part;
}
void der(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x84);
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
  }
  out.insert(out.end(), content.begin(), content.end());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  ByteView keybag = take(in), record = take(in), attrs = take(in), keychain = in;

  (void)backup::parseKeybag(keybag);
  (void)backup::parseFileRecord(record);
  if (auto map = backup::parseDERAttributes(attrs)) {
    Bytes entries;
    for (const auto& [k, v] : *map) {
      Bytes pair;
      der(pair, 0x0C, asBytes(k));
      der(pair, 0x04, v);
      der(entries, 0x30, pair);
    }
    Bytes set;
    der(set, 0x31, entries);
    auto again = backup::parseDERAttributes(set);
    if (!again || *again != *map) abort();
  }
  if (auto tree = plist::DecodePlistTree(keychain); tree && *tree) {
    std::vector<backup::KeychainItem> items;
    std::set<std::string> seen;
    backup::flattenKeychainValue(*tree, items, seen, 2000);
    if (items.size() > 2000) abort();
    backup::BackupKeybag kb(std::map<uint32_t, Bytes>{{6, Bytes(32, 6)}});
    if (backup::decodeKeychainItems(*tree, &kb, 50).size() > 50) abort();
  }
  return 0;
}
