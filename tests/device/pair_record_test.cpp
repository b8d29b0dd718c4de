#include "device/pair_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "device/framing.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/temp_dir.h"

namespace tovrax {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

PairRecord sampleRecord(const std::string& udid) {
  fakes::FakeDevice dev(fakes::FakeDeviceInfo{.udid = udid});
  return dev.pairRecord();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PairRecordStore, SaveLoadRoundTripWithModes) {
  TempDir dir;
  std::string folder = dir / "records";
  mode_t old = ::umask(0);  // modes must not depend on the process mask
  auto store = openPairRecordStore(folder);
  ASSERT_TRUE(store) << store.error().text();
  PairRecord r = sampleRecord("udid-a");
  r.Companion = toBytes("companion-bytes");
  ASSERT_TRUE((*store)->Save(r));
  ::umask(old);

  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/udid-a.plist"), 0600u);
  EXPECT_EQ(modeOf(folder + "/udid-a" + kPairRecordCompanionSuffix), 0600u);
  // Nothing half-written or temporary is left next to the record.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);

  auto back = (*store)->Load("udid-a");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->UDID, "udid-a");
  EXPECT_EQ(back->HostID, r.HostID);
  EXPECT_EQ(back->HostPrivateKey, r.HostPrivateKey);
  EXPECT_EQ(back->RootCertificate, r.RootCertificate);
  EXPECT_EQ(back->Companion, r.Companion);
}

TEST(PairRecordStore, FileHoldsOnlyThePropertyListFields) {
  TempDir dir;
  PairRecordStore store(dir.path());
  PairRecord r = sampleRecord("udid-b");
  r.Companion = toBytes("c");
  ASSERT_TRUE(store.Save(r));
  auto bytes = readFile(dir / "udid-b.plist", 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(toString(ByteView(*bytes).first(8)), "bplist00");
  auto tree = unmarshalPlistMap(*bytes);
  ASSERT_TRUE(tree);
  EXPECT_FALSE((*tree)->has("EscrowBag"));
  EXPECT_FALSE((*tree)->has("WiFiMACAddress"));
  EXPECT_FALSE((*tree)->has("UDID"));
  EXPECT_EQ((*tree)->size(), 7u);

  r.EscrowBag = toBytes("bag");
  r.WiFiMACAddress = "aa:bb:cc:dd:ee:ff";
  ASSERT_TRUE(store.Save(r));
  tree = unmarshalPlistMap(*readFile(dir / "udid-b.plist", 1 << 20));
  EXPECT_TRUE((*tree)->has("EscrowBag"));
  EXPECT_EQ((*tree)->getString("WiFiMACAddress"), "aa:bb:cc:dd:ee:ff");
}

TEST(PairRecordStore, LoadCases) {
  TempDir dir;
  PairRecordStore store(dir.path());
  // Missing: exactly the sentinel, so the manager falls back to the daemon.
  auto missing = store.Load("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errPairRecordNotFound));
  EXPECT_EQ(missing.error().text(), errPairRecordNotFound.text);
  // A store whose folder does not exist yet behaves the same.
  auto noFolder = PairRecordStore(dir / "absent").Load("nobody");
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().is(errPairRecordNotFound));

  // An XML record (as other tools write) without a companion file.
  auto xml = marshalPlistTree(sampleRecord("udid-x").toPlist(), PlistBodyXML);
  writeText(dir / "udid-x.plist", toString(*xml));
  auto r = store.Load("udid-x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Companion.empty());
  EXPECT_FALSE(r->HostCertificate.empty());
}

TEST(PairRecordStore, SecretsStayOutOfErrorsAndLogs) {
  TempDir dir;
  PairRecordStore store(dir.path());
  log::ScopedCapture capture(log::Level::debug);
  PairRecord r = sampleRecord("udid-s");
  ASSERT_TRUE(store.Save(r));
  ASSERT_TRUE(store.Load("udid-s"));
  // A damaged record: the failure names the device, never the bytes.
  writeText(dir / "udid-bad.plist", "<?xml version=\"1.0\"?><plist><dict><key>HostPrivateKey</key><data>TOPSECRET");
  auto bad = store.Load("udid-bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("udid-bad"), std::string::npos);
  EXPECT_EQ(bad.error().text().find("TOPSECRET"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(capture.sink().contains("PRIVATE KEY"));
  EXPECT_FALSE(capture.sink().contains("TOPSECRET"));
}

TEST(PairRecordStore, SaveWithoutUdidTouchesNothing) {
  TempDir dir;
  PairRecordStore store(dir / "never-made");
  PairRecord r = sampleRecord("x");
  r.UDID.clear();
  ASSERT_FALSE(store.Save(r));
  EXPECT_FALSE(fs::exists(dir / "never-made"));
}

TEST(PairRecordStore, UdidsThatAreNotPlainNamesAreRefused) {
  TempDir dir;
  PairRecordStore store(dir / "records");
  for (const char* udid : {"../escape", "a/b", "..", "."}) {
    SCOPED_TRACE(udid);
    PairRecord r = sampleRecord("x");
    r.UDID = udid;
    EXPECT_FALSE(store.Save(r));
    EXPECT_FALSE(store.Load(udid));
    EXPECT_FALSE(store.Delete(udid));
  }
  EXPECT_FALSE(fs::exists(dir / "escape.plist"));
}

TEST(PairRecordStore, DeleteRemovesBothFilesAndToleratesAbsence) {
  TempDir dir;
  PairRecordStore store(dir.path());
  PairRecord r = sampleRecord("udid-d");
  r.Companion = toBytes("c");
  ASSERT_TRUE(store.Save(r));
  ASSERT_TRUE(store.Delete("udid-d"));
  EXPECT_FALSE(fs::exists(dir / "udid-d.plist"));
  EXPECT_FALSE(fs::exists(dir / ("udid-d" + std::string(kPairRecordCompanionSuffix))));
  EXPECT_TRUE(store.Delete("udid-d"));
}

TEST(PairRecordStore, ListKeepsDeviceRecordsInNameOrder) {
  TempDir dir;
  PairRecordStore store(dir.path());
  for (const char* name : {"zz.plist", "aa.plist", "SystemConfiguration.plist", "notes.txt", "mm.plist",
                           "aa.companion"})
    writeText(dir / name, "x");
  fs::create_directory(dir / "sub.plist");
  auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"aa", "mm", "zz"}));
  auto none = PairRecordStore(dir / "absent").List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PairRecordDir, EnvironmentOverrideThenHomeFallback) {
  TempDir dir;
  ::setenv(kPairRecordDirEnv, (dir / "override").c_str(), 1);
  auto overridden = pairRecordDir();
  ::unsetenv(kPairRecordDirEnv);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(*overridden, dir / "override");

  if (fs::exists(kSystemPairRecordDir)) GTEST_SKIP() << kSystemPairRecordDir << " exists on this host";
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto fallback = pairRecordDir();
  auto store = openPairRecordStore("");
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, dir / ".config/tovrax/lockdown");
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(*fallback), 0700u);
}

}  // namespace
}  // namespace tovrax
