// The backup client against the simulated device's backup service: backups of the sample phone,
// encrypted ones, restore, unpack, password changes and the service's test switches.
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "backup/backup_protocol.h"
#include "backup/client.h"
#include "backup/lists.h"
#include "base/files.h"
#include "fakes/afc/sim_services.h"
#include "fakes/backup/sim_backup.h"
#include "fakes/device/device_rig.h"
#include "fakes/services/sim_services.h"
#include "plist/plist.h"
#include "plist/python_peer.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::backup {
namespace {

namespace fs = std::filesystem;
using plist::ValuePtr;
using sampletree::FileKind;

struct Row {
  std::string domain, path;
  int flags;
};

std::map<std::string, Row> manifestRows(const fs::path& db) {
  std::map<std::string, Row> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT fileID, domain, relativePath, flags FROM Files", -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW)
      rows[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] = {
          reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
          reinterpret_cast<const char*>(sqlite3_column_text(q, 2)), sqlite3_column_int(q, 3)};
  sqlite3_finalize(q);
  sqlite3_close(h);
  return rows;
}

ValuePtr readPlist(const fs::path& p) {
  auto b = readFile(p, 1 << 24);
  if (!b) return nullptr;
  auto t = plist::DecodePlistTree(*b);
  return t ? *t : nullptr;
}

class SimBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = fakes::DeviceRig::start();
    ASSERT_TRUE(rig) << rig.error().text();
    rig_ = std::move(*rig);
    auto files = fakes::addFileServices(*rig_->device);
    auto apps = fakes::addDeviceServices(*rig_->device);
    phone_ = sampletree::buildPhone();
    sim_ = fakes::addBackupService(*rig_->device, files.media, apps, phone_);
    phone_.identity.udid = rig_->device->udid();
    local_ = rig_->dir / "backups";
    fs::create_directories(local_);
  }

  Result<std::unique_ptr<BackupClient>> dial(const std::string& dir = "") {
    return dialBackupClient(Context::background(), rig_->handle, dir.empty() ? local_ : dir);
  }
  Status backup() {
    auto c = TRY(dial());
    return c->Backup(true, nullptr);
  }
  Status changePassword(const std::string& o, const std::string& n) {
    auto c = TRY(dial());
    return c->ChangePassword(o, n);
  }
  fs::path record() const { return fs::path(local_) / rig_->handle.UDID; }

  std::unique_ptr<fakes::DeviceRig> rig_;
  sampletree::Phone phone_;
  std::shared_ptr<fakes::SimBackupState> sim_;
  std::string local_;
};

TEST_F(SimBackupTest, BackupListsEveryPhoneFileByIdWithItsStoredBytes) {
  std::vector<double> progress;
  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Backup(true, [&](double p) { progress.push_back(p); }));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100.0);

  auto rows = manifestRows(record() / proto::kManifestDb);
  ASSERT_EQ(rows.size(), phone_.files.size());
  for (const auto& f : phone_.files) {
    std::string id = sampletree::fileIDOf(f.domain, f.relativePath);
    ASSERT_TRUE(rows.count(id)) << f.domain << " " << f.relativePath;
    EXPECT_EQ(rows[id].domain, f.domain);
    if (f.kind != FileKind::File) continue;
    auto stored = readFile(record() / id.substr(0, 2) / id, 1 << 24);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(*stored, f.data) << f.relativePath;
  }
  EXPECT_FALSE(fs::exists(record() / "Snapshot")) << "the snapshot folder is removed";
  ValuePtr manifest = readPlist(record() / proto::kManifestPlist);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->getBool(proto::kManifestIsEncrypted));
  ValuePtr status = readPlist(record() / proto::kStatusPlist);
  EXPECT_EQ(status->getString(proto::kStatusSnapshotState), proto::kStatusSnapshotFinished);
  ValuePtr info = readPlist(record() / proto::kInfoPlist);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get(proto::kInfoApplications)->size(), phone_.apps.size()) << "SINF and metadata were asked for";
}

TEST_F(SimBackupTest, RestoreWritesTheRecordBackIntoThePhone) {
  ASSERT_TRUE(backup());
  {
    std::lock_guard lock(sim_->mu);
    auto empty = std::make_shared<sampletree::Phone>(*sim_->phone);
    empty->files.clear();
    sim_->phone = empty;
  }
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Restore(RestoreFlags{}, "", nullptr));
  std::lock_guard lock(sim_->mu);
  ASSERT_EQ(sim_->phone->files.size(), phone_.files.size());
  for (size_t i = 0; i < phone_.files.size(); ++i) {
    EXPECT_EQ(sim_->phone->files[i].relativePath, phone_.files[i].relativePath);
    EXPECT_EQ(sim_->phone->files[i].data, phone_.files[i].data) << phone_.files[i].relativePath;
  }
  EXPECT_EQ(sim_->reboots, 1) << "the restore's options ask for a reboot";
}

TEST_F(SimBackupTest, UnbackGivesTheFilesAtTheirDevicePaths) {
  ASSERT_TRUE(backup());
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Unback("", nullptr));
  fs::path tree = fs::path(local_) / proto::kUnbackFolder / rig_->handle.UDID;
  for (const auto& f : phone_.files) {
    if (f.kind != FileKind::File) continue;
    auto rel = sampletree::devicePathInTree(phone_, f);
    if (!rel) continue;
    auto got = readFile(tree / *rel, 1 << 24);
    ASSERT_TRUE(got) << *rel;
    EXPECT_EQ(*got, f.data) << *rel;
  }
  for (const auto& a : phone_.apps) {
    std::string c = a.container.substr(std::string("/private/").size());
    EXPECT_EQ(fs::path(c).filename().string().size(), 36u);
    EXPECT_TRUE(fs::exists(tree / c / ".com.apple.mobile_container_manager.metadata.plist")) << c;
  }
  EXPECT_FALSE(fs::exists(tree / "Apps"));
}

TEST_F(SimBackupTest, PasswordEncryptsBackupsAndUnbackNeedsIt) {
  ASSERT_TRUE(changePassword("", "hunter22"));
  EXPECT_TRUE(rig_->device->value(std::string(proto::kLockdownBackupDomain), std::string(proto::kLockdownWillEncrypt))
                  ->boolValue());
  ASSERT_TRUE(backup());
  ValuePtr manifest = readPlist(record() / proto::kManifestPlist);
  EXPECT_TRUE(manifest->getBool(proto::kManifestIsEncrypted));
  EXPECT_TRUE(manifest->get(proto::kManifestBackupKeyBag)->isData());
  EXPECT_EQ(manifestRows(record() / proto::kManifestDb).size(), 0u) << "the manifest database is encrypted";
  const auto& photo = *phone_.find("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG");
  std::string id = sampletree::fileIDOf(photo.domain, photo.relativePath);
  auto stored = readFile(record() / id.substr(0, 2) / id, 1 << 24);
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, photo.data);

  {
    auto c = dial();
    ASSERT_TRUE(c);
    auto st = (*c)->Unback("wrong", nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("MBErrorDomain/208"), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().text().find("wrong"), std::string::npos) << "no password in the error";
  }
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Unback("hunter22", nullptr));
  fs::path tree = fs::path(local_) / proto::kUnbackFolder / rig_->handle.UDID;
  auto got = readFile(tree / *sampletree::devicePathInTree(phone_, photo), 1 << 24);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, photo.data);
  // The keychain keeps its encrypted item form in the tree.
  ValuePtr keychain = readPlist(tree / "var" / proto::kKeychainFolder / proto::kKeychainFile);
  ASSERT_TRUE(keychain);
  ValuePtr item = keychain->get("genp")->at(0);
  EXPECT_EQ(item->size(), 1u);
  EXPECT_EQ(item->get("v_Data")->bytes()[0], 3) << "version 3";

  // A restore of the encrypted record puts the plain keychain back.
  {
    std::lock_guard lock(sim_->mu);
    auto empty = std::make_shared<sampletree::Phone>(*sim_->phone);
    empty->files.clear();
    sim_->phone = empty;
  }
  auto r = dial();
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Restore(RestoreFlags{}, "hunter22", nullptr));
  std::lock_guard lock(sim_->mu);
  ASSERT_EQ(sim_->phone->files.size(), phone_.files.size());
  for (size_t i = 0; i < phone_.files.size(); ++i)
    EXPECT_EQ(sim_->phone->files[i].data, phone_.files[i].data) << phone_.files[i].relativePath;
}

TEST_F(SimBackupTest, ChangePasswordChecksTheOldOne) {
  ASSERT_TRUE(changePassword("", "first"));
  auto st = changePassword("not-it", "second");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("MBErrorDomain/208"), std::string::npos);
  ASSERT_TRUE(changePassword("first", "second"));
  ASSERT_TRUE(changePassword("second", ""));
  EXPECT_FALSE(rig_->device->value(std::string(proto::kLockdownBackupDomain), std::string(proto::kLockdownWillEncrypt))
                   ->boolValue());
  ASSERT_TRUE(backup());
  EXPECT_FALSE(readPlist(record() / proto::kManifestPlist)->getBool(proto::kManifestIsEncrypted));
}

TEST_F(SimBackupTest, InfoAndListAnswerText) {
  ASSERT_TRUE(backup());
  auto c = dial();
  ASSERT_TRUE(c);
  auto info = (*c)->Info();
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(rig_->handle.UDID), std::string::npos);
  auto l = dial();
  auto list = (*l)->List();
  ASSERT_TRUE(list);
  EXPECT_NE(list->find(std::string(proto::kManifestDb)), std::string::npos);
}

TEST_F(SimBackupTest, TestSwitches) {
  struct Case {
    const char* sw;
    std::string inError;
  } cases[] = {
      {"close-in-upload", "EOF"},
      {"end-code=105", "MBErrorDomain/105"},
      {"hold-sync-lock", "busy syncing"},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_TRUE(fakes::applyBackupSwitch(*sim_, c.sw)) << c.sw;
    auto client = dial();
    ASSERT_TRUE(client);
    FakeClock clock;  // the held lock's pauses pass at once
    (*client)->setClock(clock);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done)
        if (clock.waitForPending(1, std::chrono::milliseconds(5))) clock.advance(std::chrono::milliseconds(200));
    });
    auto st = (*client)->Backup(true, nullptr);
    done = true;
    ticker.join();
    ASSERT_FALSE(st) << c.sw;
    EXPECT_NE(st.error().text().find(c.inError), std::string::npos) << c.sw << ": " << st.error().text();
    ASSERT_TRUE(fakes::applyBackupSwitch(*sim_, "clear"));
  }
  EXPECT_FALSE(fakes::applyBackupSwitch(*sim_, "no-such-switch"));
}

TEST_F(SimBackupTest, SilentDeviceLeavesTheBackupWaitingUntilCancelled) {
  ASSERT_TRUE(fakes::applyBackupSwitch(*sim_, "silent"));
  Context ctx = Context::background().withCancel();
  auto c = dialBackupClient(ctx, rig_->handle, local_);
  ASSERT_TRUE(c);
  std::vector<double> progress;
  std::thread cancel([&] {
    while (sim_->requests.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the host is in its message loop
    ctx.cancel();
  });
  auto st = (*c)->Backup(true, [&](double p) { progress.push_back(p); });
  cancel.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled));
  EXPECT_TRUE(progress.empty());
}

// An independent reader: python's cryptography unlocks the encrypted record and gets the files back.
TEST_F(SimBackupTest, PythonReaderUnlocksTheEncryptedRecord) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_TRUE(changePassword("", "py-secret"));
  ASSERT_TRUE(backup());
  fs::path out = rig_->dir / "py-out";
  fs::path script = fs::path(TOVRAX_BACKUP_TEST_DIR) / "read_encrypted_record.py";
  int rc = plist::python_peer::runPython("/usr/bin/python3", {script.string(), record().string(), "py-secret",
                                                                out.string()});
  ASSERT_EQ(rc, 0);
  for (const auto& f : phone_.files) {
    if (f.kind != FileKind::File || f.domain == "KeychainDomain") continue;
    auto got = readFile(out / f.domain / f.relativePath, 1 << 24);
    ASSERT_TRUE(got) << f.domain << "/" << f.relativePath;
    EXPECT_EQ(*got, f.data) << f.relativePath;
  }
  // The keychain's items decrypt to the phone's secrets.
  auto secrets = readFile(out / "keychain-secrets.txt", 1 << 20);
  ASSERT_TRUE(secrets);
  EXPECT_NE(toString(*secrets).find("sample secret of alice@example.com"), std::string::npos);
  EXPECT_EQ(plist::python_peer::runPython("/usr/bin/python3", {script.string(), record().string(), "wrong",
                                                                rig_->dir / "py-wrong"}),
            3)
      << "a wrong password is refused";
}

// plistlib reads the Info and Status lists the host writes.
TEST_F(SimBackupTest, PlistlibReadsTheInfoAndStatusLists) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_TRUE(backup());
  // The device replaced Status.plist; write the host's own again to read it.
  auto c = dial();
  ASSERT_TRUE(c);
  fs::path status = rig_->dir / "Status.plist";
  ASSERT_TRUE(writeStatusPlist(status, false));
  fs::path script = fs::path(TOVRAX_BACKUP_TEST_DIR) / "read_lists.py";
  EXPECT_EQ(plist::python_peer::runPython(
                "/usr/bin/python3", {script.string(), (record() / proto::kInfoPlist).string(), status.string(),
                                     rig_->handle.UDID}),
            0);
}

}  // namespace
}  // namespace tovrax::backup
