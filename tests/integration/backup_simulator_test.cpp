// The device simulator run as its own process backs up its sample phone, restores it from a record,
// unpacks a record and takes a backup password and drops it again.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_protocol.h"
#include "backup/client.h"
#include "base/files.h"
#include "device/manager.h"
#include "device/pair_record.h"
#include "fakes/device/temp_dir.h"
#include "integration/sim_process.h"
#include "plist/plist.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax {
namespace {

namespace fs = std::filesystem;
namespace proto = backup::proto;
using namespace std::chrono_literals;

std::set<std::string> fileIDs(const fs::path& db) {
  std::set<std::string> ids;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT fileID FROM Files", -1, &q, nullptr) == SQLITE_OK)
      while (sqlite3_step(q) == SQLITE_ROW) ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
  }
  sqlite3_close(h);
  return ids;
}

class BackupSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--socket", dir_ / "usbmuxd", "--pair-records",
                                                                 dir_ / "records"});
    ASSERT_EQ(sim_->line(), "ready unix://" + (dir_ / "usbmuxd"));
    store_ = openPairRecordStore(dir_ / "records").value();
    mgr_ = std::make_unique<DeviceManager>(dir_ / "usbmuxd", store_);
    phone_ = sampletree::buildPhone();
  }

  // A fresh handle; after a restore's reboot the device takes a moment to come back.
  Result<DeviceHandle> handle() {
    for (int i = 0; i < 100; ++i) {
      auto h = mgr_->GetWithConnection(Context(), "", "");
      if (h) return h;
      std::this_thread::sleep_for(50ms);
    }
    return mgr_->GetWithConnection(Context(), "", "");
  }

  template <class Fn>
  Status withClient(const std::string& localDir, Fn fn) {
    DeviceHandle h = TRY(handle());
    Context ctx = Context::background().withTimeout(60s);
    auto client = TRY(backup::dialBackupClient(ctx, h, localDir));
    udid_ = h.UDID;
    Status st = fn(*client);
    (void)client->Close();
    return st;
  }

  fakes::TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<PairRecordStore> store_;
  std::unique_ptr<DeviceManager> mgr_;
  sampletree::Phone phone_;
  std::string udid_;
};

TEST_F(BackupSimulation, BackupRestoreUnpackAndPassword) {
  std::string local = dir_ / "backups";
  fs::create_directories(local);
  ASSERT_TRUE(withClient(local, [](backup::BackupClient& c) { return c.Backup(true, nullptr); }));
  fs::path record = fs::path(local) / udid_;

  // Every phone file is listed by its id, and the stored files are the phone's bytes.
  auto ids = fileIDs(record / proto::kManifestDb);
  EXPECT_EQ(ids.size(), phone_.files.size());
  const sampletree::PhoneFile* photo = phone_.find("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0002.JPG");
  ASSERT_NE(photo, nullptr);
  std::string photoId = sampletree::fileIDOf(photo->domain, photo->relativePath);
  for (const auto& f : phone_.files) {
    std::string id = sampletree::fileIDOf(f.domain, f.relativePath);
    EXPECT_TRUE(ids.count(id)) << f.relativePath;
    if (f.kind == sampletree::FileKind::File)
      EXPECT_EQ(readFile(record / id.substr(0, 2) / id, 1 << 24).value(), f.data) << f.relativePath;
  }

  // A restore from a changed record writes the change into the phone: the next backup has it.
  Bytes changed = toBytes("restored photo bytes");
  ASSERT_TRUE(writeFileAtomic(record / photoId.substr(0, 2) / photoId, changed));
  ASSERT_TRUE(withClient(local, [](backup::BackupClient& c) { return c.Restore({}, "", nullptr); }));
  std::this_thread::sleep_for(1500ms);  // the reboot the restore asked for
  std::string second = dir_ / "second";
  fs::create_directories(second);
  ASSERT_TRUE(withClient(second, [](backup::BackupClient& c) { return c.Backup(true, nullptr); }));
  EXPECT_EQ(readFile(fs::path(second) / udid_ / photoId.substr(0, 2) / photoId, 1 << 24).value(), changed);

  // An unpack writes the files at their device paths.
  ASSERT_TRUE(withClient(second, [](backup::BackupClient& c) { return c.Unback("", nullptr); }));
  fs::path tree = fs::path(second) / proto::kUnbackFolder / udid_;
  auto photoPath = sampletree::devicePathInTree(phone_, *photo);
  ASSERT_TRUE(photoPath);
  EXPECT_EQ(readFile(tree / *photoPath, 1 << 24).value(), changed);
  const sampletree::PhoneFile* prefs = phone_.find("HomeDomain", "Library/Preferences/com.apple.springboard.plist");
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(readFile(tree / "var/mobile/Library/Preferences/com.apple.springboard.plist", 1 << 20).value(), prefs->data);

  // A password turns encryption on, and removing it turns it off again.
  std::string third = dir_ / "third";
  fs::create_directories(third);
  ASSERT_TRUE(withClient(third, [](backup::BackupClient& c) { return c.ChangePassword("", "sim-pass"); }));
  ASSERT_TRUE(withClient(third, [](backup::BackupClient& c) { return c.Backup(true, nullptr); }));
  auto isEncrypted = [&] {
    auto m = plist::DecodePlistTree(readFile(fs::path(third) / udid_ / proto::kManifestPlist, 1 << 20).value());
    return m && (*m)->getBool(proto::kManifestIsEncrypted);
  };
  EXPECT_TRUE(isEncrypted());
  ASSERT_TRUE(withClient(third, [](backup::BackupClient& c) { return c.ChangePassword("sim-pass", ""); }));
  ASSERT_TRUE(withClient(third, [](backup::BackupClient& c) { return c.Backup(true, nullptr); }));
  EXPECT_FALSE(isEncrypted());
}

TEST_F(BackupSimulation, SwitchesFromTheCommandLine) {
  std::string local = dir_ / "backups";
  fs::create_directories(local);
  std::string udid = handle().value().UDID;
  EXPECT_EQ(sim_->command("backup " + udid + " end-code=105"), "ok");
  auto st = withClient(local, [](backup::BackupClient& c) { return c.Backup(true, nullptr); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("MBErrorDomain/105"), std::string::npos) << st.error().text();
  EXPECT_EQ(sim_->command("backup " + udid + " clear"), "ok");
  EXPECT_TRUE(withClient(local, [](backup::BackupClient& c) { return c.Backup(true, nullptr); }));
  EXPECT_NE(sim_->command("backup " + udid + " no-such-switch"), "ok");
}

}  // namespace
}  // namespace tovrax
