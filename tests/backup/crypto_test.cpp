// Keys and ciphers of encrypted records: the published PBKDF2 and key-wrap vectors, keybag
// parsing and unlocking, file records, stored-file decryption with its trimming rules, and the
// plaintext manifest copy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/settings.h"
#include "backup/backup_protocol.h"
#include "backup/decrypt.h"
#include "backup/extract.h"
#include "backup/service_protocol.h"
#include "backup/keybag.h"
#include "base/files.h"
#include "db/sqlite.h"
#include "tables/tables.h"
#include "fakes/backup/sim_crypto.h"
#include "fakes/device/temp_dir.h"
#include "plist/plist.h"
#include "test_files.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;
using plist::Value;

Bytes hex(std::string_view h) { return fromHex(h).value(); }

void tlv(Bytes& out, std::string_view tag, ByteView v) {
  out.insert(out.end(), tag.begin(), tag.end());
  uint32_t n = uint32_t(v.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
  out.insert(out.end(), v.begin(), v.end());
}
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
mode_t modeOf(const fs::path& p) {
  struct stat s {};
  ::stat(p.c_str(), &s);
  return s.st_mode & 0777;
}

TEST(Pbkdf2, PublishedVectors) {
  struct Case {
    std::string_view password, salt;
    int iterations;
    size_t length;
    PbkdfHash hash;
    std::string_view want;
  };
  const Case cases[] = {
      // RFC 6070
      {"password", "salt", 1, 20, PbkdfHash::Sha1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, PbkdfHash::Sha1, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, PbkdfHash::Sha1, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25, PbkdfHash::Sha1,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string_view("pass\0word", 9), std::string_view("sa\0lt", 5), 4096, 16, PbkdfHash::Sha1,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      // The SHA-256 vectors published beside them
      {"password", "salt", 1, 32, PbkdfHash::Sha256, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 4096, 32, PbkdfHash::Sha256,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toHex(pbkdf2Key(asBytes(c.password), asBytes(c.salt), c.iterations, c.length, c.hash)), c.want)
        << c.password << " x" << c.iterations;
  // A count below 1 is one round.
  EXPECT_EQ(pbkdf2Key(asBytes("password"), asBytes("salt"), 0, 20, PbkdfHash::Sha1),
            pbkdf2Key(asBytes("password"), asBytes("salt"), 1, 20, PbkdfHash::Sha1));
}

TEST(AesKeyUnwrap, Rfc3394VectorsAndDamage) {
  struct Case {
    std::string_view kek, wrapped, key;
  };
  const Case cases[] = {
      {"000102030405060708090A0B0C0D0E0F", "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5",
       "00112233445566778899AABBCCDDEEFF"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D",
       "00112233445566778899AABBCCDDEEFF"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7", "00112233445566778899AABBCCDDEEFF"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"},
  };
  for (const auto& c : cases) {
    auto got = aesKeyUnwrap(hex(c.kek), hex(c.wrapped));
    ASSERT_TRUE(got) << c.wrapped;
    EXPECT_EQ(*got, hex(c.key));
    // One flipped bit anywhere fails the integrity check.
    for (size_t at : {size_t(0), hex(c.wrapped).size() - 1}) {
      Bytes bad = hex(c.wrapped);
      bad[at] ^= 0x01;
      EXPECT_FALSE(aesKeyUnwrap(hex(c.kek), bad)) << "bit flipped at " << at;
    }
  }
  Bytes kek = hex("000102030405060708090A0B0C0D0E0F");
  EXPECT_FALSE(aesKeyUnwrap(kek, hex("1FA68B0A8112B447AEF34BD8FB5A7B82"))) << "below 24 bytes";
  EXPECT_FALSE(aesKeyUnwrap(kek, hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE500"))) << "not a multiple of 8";
  EXPECT_FALSE(aesKeyUnwrap(hex("0001020304"), hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"))) << "bad KEK";
}

TEST(Keybag, ParsingKeepsWhatPrecedesDamage) {
  Bytes wrapped(40, 0x11);
  struct Case {
    const char* name;
    Bytes blob;
    std::map<uint32_t, size_t> classes;  // class -> wrapped key length
    uint32_t dpIterations;
  };
  auto base = [&] {
    Bytes b;
    tlv(b, "VERS", be32(3));
    tlv(b, "SALT", Bytes(20, 1));
    tlv(b, "ITER", be32(10));
    return b;
  };
  std::vector<Case> cases;
  {
    Bytes b = base();
    tlv(b, "WPKY", wrapped);  // before any class
    tlv(b, "CLAS", be32(2));
    tlv(b, "WPKY", wrapped);
    cases.push_back({"a key before any CLAS is ignored", b, {{2, 40}}, 0});
  }
  {
    Bytes b = base();
    tlv(b, "CLAS", be32(1));
    tlv(b, "WPKY", wrapped);
    tlv(b, "CLAS", be32(3));
    b.insert(b.end(), {'W', 'P', 'K', 'Y', 0, 0, 0, 99, 1, 2, 3});  // its length runs past the end
    cases.push_back({"a cut last record keeps the classes before it", b, {{1, 40}}, 0});
  }
  {
    Bytes b = base();
    tlv(b, "CLAS", be32(4));
    tlv(b, "CLAS", Bytes{1, 2});  // not 4 bytes: the class stays 4
    tlv(b, "WPKY", Bytes(24, 2));
    tlv(b, "DPIC", be32(7));
    cases.push_back({"a CLAS of another size leaves the current class", b, {{4, 24}}, 7});
  }
  for (const auto& c : cases) {
    KeybagRecord r = parseKeybag(c.blob);
    EXPECT_EQ(r.salt, Bytes(20, 1)) << c.name;
    EXPECT_EQ(r.iterations, 10u) << c.name;
    EXPECT_EQ(r.dpIterations, c.dpIterations) << c.name;
    std::map<uint32_t, size_t> got;
    for (const auto& [cls, w] : r.wrappedKeys) got[cls] = w.size();
    EXPECT_EQ(got, c.classes) << c.name;
  }
}

// A record folder whose manifest list holds a keybag made here.
class KeybagRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { app::settings().set(app::kDataDirKey, dir / "data"); }
  fs::path record() const { return fs::path(dir.path()) / "rec"; }
  void writeManifest(const Bytes& keybag, bool encrypted, const Bytes& manifestKey = {}) {
    ASSERT_TRUE(ensureDir(record()));
    auto root = Value::dict({{proto::kManifestBackupKeyBag, keybag},
                             {proto::kManifestIsEncrypted, encrypted},
                             {proto::kManifestKey, manifestKey.empty() ? nullptr : Value::data(manifestKey)}});
    ASSERT_TRUE(writeFileAtomic(record() / proto::kManifestPlist, plist::EncodePlistBytes(root, plist::PlistFormat::Binary).value()));
  }
  // salt, 5 rounds, the classes wrapped with the key of `password`; DPSL/DPIC when dp > 0.
  Bytes keybag(std::string_view password, uint32_t dp, bool withDpSalt, std::map<uint32_t, Bytes> classes,
               uint32_t damaged = 0) {
    Bytes salt(20, 7), dpSalt(20, 9);
    Bytes key = withDpSalt && dp > 0
                    ? pbkdf2Key(pbkdf2Key(asBytes(password), dpSalt, dp, 32, PbkdfHash::Sha256), salt, 5, 32, PbkdfHash::Sha1)
                    : pbkdf2Key(asBytes(password), salt, 5, 32, PbkdfHash::Sha1);
    Bytes b;
    tlv(b, "SALT", salt);
    tlv(b, "ITER", be32(5));
    if (withDpSalt) {
      tlv(b, "DPSL", dpSalt);
      tlv(b, "DPIC", be32(dp));
    }
    for (const auto& [cls, k] : classes) {
      tlv(b, "CLAS", be32(cls));
      Bytes w = fakes::aesWrap(key, k);
      if (cls == damaged) w[3] ^= 0x40;
      tlv(b, "WPKY", w);
    }
    return b;
  }
  fakes::TempDir dir;
};

TEST_F(KeybagRecordTest, UnlockDerivesThePasswordKeyAsTheKeybagSays) {
  std::map<uint32_t, Bytes> classes = {{3, Bytes(32, 3)}, {4, Bytes(32, 4)}};
  struct Case {
    const char* name;
    uint32_t dp;
    bool dpSalt;
    uint32_t damaged;
    std::string_view password;
    size_t wantClasses;  // 0: none
  };
  const Case cases[] = {
      {"two derivations with DPSL and DPIC", 3, true, 0, "pw", 2},
      {"DPSL with DPIC 0 is the SHA-1 derivation alone", 0, true, 0, "pw", 2},
      {"no DPSL is the SHA-1 derivation alone", 0, false, 0, "pw", 2},
      {"one damaged class key leaves the others", 3, true, 4, "pw", 1},
      {"a wrong password opens no class", 3, true, 0, "other", 0},
  };
  for (const auto& c : cases) {
    writeManifest(keybag("pw", c.dp, c.dpSalt, classes, c.damaged), true);
    auto kb = unlockBackupKeybag(record().string(), c.password);
    if (c.wantClasses == 0) {
      EXPECT_FALSE(kb) << c.name;
      continue;
    }
    ASSERT_TRUE(kb) << c.name;
    EXPECT_EQ(kb->size(), c.wantClasses) << c.name;
    ASSERT_NE(kb->classKey(3), nullptr) << c.name;
    EXPECT_EQ(*kb->classKey(3), Bytes(32, 3)) << c.name;
  }
  // The tree's path names the same record.
  writeManifest(keybag("pw", 3, true, classes), true);
  EXPECT_TRUE(unlockBackupKeybag(record().string() + "_unback", "pw"));
}

TEST_F(KeybagRecordTest, UnencryptedOrBrokenRecordsGiveNoKeys) {
  writeManifest(keybag("", 0, false, {{3, Bytes(32, 3)}}), false);
  EXPECT_FALSE(unlockBackupKeybag(record().string(), "pw")) << "not encrypted, asked with a password";
  EXPECT_TRUE(unlockBackupKeybag(record().string(), "")) << "examined with an empty password";
  Bytes noSalt;
  tlv(noSalt, "ITER", be32(5));
  writeManifest(noSalt, true);
  EXPECT_FALSE(unlockBackupKeybag(record().string(), "pw")) << "no salt";
  ASSERT_TRUE(writeFileAtomic(record() / proto::kManifestPlist, std::string_view("not a list")));
  EXPECT_FALSE(unlockBackupKeybag(record().string(), "pw")) << "undecodable list";
}

// A file record archive as the manifest stores it.
Bytes fileRecordArchive(std::optional<Bytes> nsData, plist::ValuePtr cls, plist::ValuePtr size) {
  std::vector<std::string> keys{"$class", "Mode"};
  std::vector<plist::ValuePtr> values{Value::uid(3), Value::integer(0100644)};
  if (nsData) {
    keys.push_back("EncryptionKey");
    values.push_back(Value::uid(2));
  }
  if (cls) keys.push_back("ProtectionClass"), values.push_back(cls);
  if (size) keys.push_back("Size"), values.push_back(size);
  std::vector<plist::ValuePtr> objects{Value::string("$null"), Value::dict(std::move(keys), std::move(values)),
                                       Value::dict({{"NS.data", nsData ? *nsData : Bytes{}}}),
                                       Value::dict({{"$classname", "MBFile"}})};
  auto root = Value::dict({{"$archiver", "NSKeyedArchiver"},
                           {"$objects", Value::array(std::move(objects))},
                           {"$top", Value::dict({{"root", Value::uid(1)}})},
                           {"$version", 100000}});
  return plist::EncodePlistBytes(root, plist::PlistFormat::Binary).value();
}

TEST(FileRecord, ClassKeyAndSizeFromTheArchive) {
  Bytes key(40, 5);
  auto r = parseFileRecord(fileRecordArchive(key, Value::unsignedInteger(3), Value::integer(1234)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protectionClass, 3u);
  EXPECT_EQ(r->size, 1234u);
  EXPECT_EQ(r->wrappedKey, Bytes(36, 5)) << "the 4 class bytes are cut";
  auto noClass = parseFileRecord(fileRecordArchive(key, Value::string("3"), nullptr));
  ASSERT_TRUE(noClass);
  EXPECT_EQ(noClass->protectionClass, 0u) << "a class of another type counts as 0";
  EXPECT_EQ(noClass->size, 0u);
  EXPECT_FALSE(parseFileRecord(fileRecordArchive(Bytes(27, 5), Value::integer(3), nullptr))) << "short key";
  EXPECT_FALSE(parseFileRecord(fileRecordArchive(std::nullopt, Value::integer(3), nullptr))) << "no key reference";
  EXPECT_FALSE(parseFileRecord(asBytes("bplist00 not really")));
}

TEST(StoredFile, TrimmingByPaddingElseSize) {
  fakes::TempDir dir;
  Bytes key(32, 0x42);
  Bytes text = toBytes("twenty-one bytes ....");  // 21 bytes
  Bytes big(size_t(1 << 20) + 37);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  struct Case {
    const char* name;
    Bytes cipher;
    uint64_t size;
    std::optional<Bytes> want;  // none: skipped
  };
  Bytes padless = text;
  padless.resize(32, 0xEE);  // ends in 0xEE: no valid padding
  Bytes oneBlock = toBytes("exactly sixteen!");
  const Case cases[] = {
      {"valid padding wins over the size", fakes::aesCbcEncrypt(key, text, true), 5, text},
      {"chunks beyond one read", fakes::aesCbcEncrypt(key, big, true), 0, big},
      {"invalid padding and size 0: whole", fakes::aesCbcEncrypt(key, padless, false), 0, padless},
      {"invalid padding: cut to the size", fakes::aesCbcEncrypt(key, padless, false), 21, text},
      {"a size past the end keeps it whole", fakes::aesCbcEncrypt(key, padless, false), 99, padless},
      {"one block decrypts with the zero IV", fakes::aesCbcEncrypt(key, oneBlock, false), 16, oneBlock},
      {"an empty stored file is skipped", {}, 0, std::nullopt},
      {"a length off the block size is skipped", Bytes(33, 1), 0, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path src = fs::path(dir.path()) / ("src" + std::to_string(n));
    fs::path dst = fs::path(dir.path()) / ("out" + std::to_string(n++)) / "sub" / "file";
    ASSERT_TRUE(writeFileAtomic(src, c.cipher));
    auto r = decryptStoredFile(src, key, c.size, dst);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want.has_value()) << c.name;
    if (!c.want) {
      EXPECT_FALSE(fs::exists(dst)) << c.name;
      continue;
    }
    EXPECT_EQ(readFile(dst, 1 << 22).value(), *c.want) << c.name;
    EXPECT_EQ(modeOf(dst), 0600u) << c.name;
    EXPECT_EQ(modeOf(dst.parent_path()), 0700u) << c.name;
  }
  auto missing = decryptStoredFile(fs::path(dir.path()) / "nothing", key, 0, fs::path(dir.path()) / "x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "a missing stored file is skipped";
}

TEST_F(KeybagRecordTest, ManifestCopyIsPrivateAndGoesAway) {
  Bytes classKey(32, 4), manifestKey(32, 8);
  Bytes plainDb = toBytes(std::string("SQLite format 3\0", 16) + std::string(4080, 'x'));
  auto wrapped = [&](size_t cut) {
    Bytes v{4, 0, 0, 0};
    Bytes w = fakes::aesWrap(classKey, manifestKey);
    v.insert(v.end(), w.begin(), w.end());
    v.resize(v.size() - cut);
    return v;
  };
  writeManifest(keybag("pw", 0, false, {{4, classKey}}), true, wrapped(0));
  ASSERT_TRUE(writeFileAtomic(record() / proto::kManifestDb, fakes::aesCbcEncrypt(manifestKey, plainDb, false)));
  auto kb = unlockBackupKeybag(record().string(), "pw");
  ASSERT_TRUE(kb);
  fs::path copy;
  {
    auto temp = openDecryptedManifestDB(record().string(), *kb);
    ASSERT_TRUE(temp) << temp.error().text();
    copy = temp->path();
    EXPECT_EQ(readFile(copy, 1 << 20).value(), plainDb);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(modeOf(copy.parent_path()), 0700u);
    EXPECT_EQ(copy.parent_path().parent_path().parent_path(), fs::path(dir.path()) / "data" / "temp")
        << "in this run's scratch folder of the temporary data folder";
  }
  EXPECT_FALSE(fs::exists(copy)) << "removed when the copy goes away";

  // 4 + 24 bytes is the least a wrapped key can be.
  writeManifest(keybag("pw", 0, false, {{4, classKey}}), true, wrapped(44 - 27));
  auto shortKey = openDecryptedManifestDB(record().string(), *kb);
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(shortKey.error().is(errManifestKeyMissing));

  // A key that unwraps but is not the database's shows as a missing signature.
  writeManifest(keybag("pw", 0, false, {{4, classKey}}), true, wrapped(0));
  ASSERT_TRUE(writeFileAtomic(record() / proto::kManifestDb, fakes::aesCbcEncrypt(Bytes(32, 1), plainDb, false)));
  auto wrong = openDecryptedManifestDB(record().string(), *kb);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(errManifestKeyWrong));
  EXPECT_TRUE(scratchCopies(fs::path(dir.path()) / "data" / "temp").empty()) << "no copy stays behind a failure";
}

// Rows sharing a place in the tree give the first row, by the rule of plain records: the app's own
// domain before its group domains, then by domain and path; the home domains by domain and path.
TEST_F(KeybagRecordTest, EncryptedRowsSharingAPlaceGiveTheFirstAsPlainRecordsDo) {
  ASSERT_TRUE(tables::initAll(""));
  Bytes classKey(32, 3), manifestKey(32, 8);
  Bytes wrappedManifestKey{3, 0, 0, 0};
  Bytes mk = fakes::aesWrap(classKey, manifestKey);
  wrappedManifestKey.insert(wrappedManifestKey.end(), mk.begin(), mk.end());
  writeManifest(keybag("pw", 0, false, {{3, classKey}}), true, wrappedManifestKey);
  put(record() / std::string(svc::kCategoriesFile), "[\"sms\"]");

  // In the order the rows were stored: a rule of "the last row wins" gives the others.
  struct Row {
    std::string domain, rel, content;
  } rows[] = {
      {"AppDomain-com.example.notes", "meta.plist", "own"},
      {"AppDomainGroup-com.example.notes", "meta.plist", "group"},
      {"AppDomain-com.example.notes", "Documents/a:b", "first by path"},
      {"AppDomain-com.example.notes", "Documents/a_b", "second by path"},
      {"HomeDomain", "Library/SMS/shared.txt", "home"},
      {"MediaDomain", "Library/SMS/shared.txt", "media"},
  };
  fs::path plainPath = fs::path(dir.path()) / "plain.db";
  {
    auto db = db::Database::open(plainPath).value();
    ASSERT_TRUE(db.exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)"));
    int n = 0;
    for (const auto& r : rows) {
      std::string id = std::string(39, '0') + char('a' + n++);
      Bytes fileKey(32, uint8_t(n));
      Bytes nsData{3, 0, 0, 0};
      Bytes w = fakes::aesWrap(classKey, fileKey);
      nsData.insert(nsData.end(), w.begin(), w.end());
      auto st = db.prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, ?4)").value();
      ASSERT_TRUE(st.bind(1, id) && st.bind(2, r.domain) && st.bind(3, r.rel));
      Bytes archive = fileRecordArchive(nsData, Value::integer(3), Value::integer(int64_t(r.content.size())));
      ASSERT_EQ(sqlite3_bind_blob(st.handle(), 4, archive.data(), int(archive.size()), SQLITE_TRANSIENT), SQLITE_OK);
      ASSERT_TRUE(st.step());
      ASSERT_TRUE(ensureDir(record() / id.substr(0, 2)));
      ASSERT_TRUE(writeFileAtomic(record() / id.substr(0, 2) / id, fakes::aesCbcEncrypt(fileKey, asBytes(r.content))));
    }
  }
  Bytes plainDb = readFile(plainPath, 1 << 20).value();
  ASSERT_TRUE(writeFileAtomic(record() / proto::kManifestDb, fakes::aesCbcEncrypt(manifestKey, plainDb, false)));

  auto kb = unlockBackupKeybag(record().string(), "pw");
  ASSERT_TRUE(kb);
  fs::path tree = record().string() + "_unback";
  ASSERT_TRUE(decryptBackupFiles(Context::background(), record().string(), tree, *kb, nullptr));
  ExtractionGaps gaps;
  ASSERT_TRUE(extractSystemDataFiles(Context::background(), record().string(), tree, true, &*kb, gaps));
  EXPECT_TRUE(gaps.empty());
  auto text = [](const fs::path& p) { return toString(readFile(p, 1 << 20).value_or(Bytes{})); };
  EXPECT_EQ(text(tree / "Apps/com.example.notes/meta.plist"), "own");
  EXPECT_EQ(text(tree / "Apps/com.example.notes/Documents/a_b"), "first by path");
  EXPECT_EQ(text(tree / "var/mobile/Library/SMS/shared.txt"), "home");
}

}  // namespace
}  // namespace tovrax::backup
