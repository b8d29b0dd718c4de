// The sync lock and the backup client against a simulated device: file service, notification
// proxy and installation proxy from the fakes, the backup service played by a scripted device end.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/backup_protocol.h"
#include "backup/client.h"
#include "backup/lists.h"
#include "backup/sync_lock.h"
#include "base/files.h"
#include "fakes/afc/fake_afc.h"
#include "fakes/afc/sim_services.h"
#include "fakes/backup/link_device.h"
#include "fakes/device/device_rig.h"
#include "fakes/services/sim_services.h"
#include "plist/plist.h"
#include "services/afc_protocol.h"

namespace tovrax::backup {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using plist::ValuePtr;

// The debug log goes to a file of this test run, so that a test can read what it holds; it is
// removed when the run ends, since every test process makes its own.
const std::string kDebugLog = [] {
  std::string p = "/tmp/tvx-backup-debug-" + std::to_string(::getpid()) + ".log";
  ::setenv(std::string(proto::kDebugEnv).c_str(), p.c_str(), 1);
  std::atexit([] { ::unlink(("/tmp/tvx-backup-debug-" + std::to_string(::getpid()) + ".log").c_str()); });
  return p;
}();

// A lock file that another host holds for the first `busyFor` attempts.
class BusyLockFs : public fakes::MemoryAfcFs {
 public:
  std::atomic<int> busyFor{0};
  std::atomic<int> attempts{0};
  std::atomic<int> unlocks{0};
  uint64_t lock(uint64_t handle, uint64_t op) override {
    if (op & afc::kLockUnlock) {
      ++unlocks;
      return MemoryAfcFs::lock(handle, op);
    }
    if (++attempts <= busyFor) return afc::kStatusOpWouldBlock;
    return MemoryAfcFs::lock(handle, op);
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = fakes::DeviceRig::start();
    ASSERT_TRUE(rig) << rig.error().text();
    rig_ = std::move(*rig);
    // The registry fills these from lockdown; the handle the manager gives has only the identity.
    rig_->handle.Properties.Name = rig_->device->info().name;
    rig_->handle.Properties.SerialNumber = rig_->device->info().serialNumber;
    media_ = std::make_shared<BusyLockFs>();
    media_->addFile(std::string(proto::kSyncLockFile), "");
    media_->addFile(std::string(proto::kInfoFilesFolder) + "/iTunesPrefs", "prefs");
    rig_->device->addService(std::string(afc::kServiceName), fakes::afcServiceHandler(media_));
    state_ = fakes::sampleServiceState(rig_->device->info());
    rig_->device->addService(std::string(notifyproxy::kServiceName), fakes::notificationService(state_));
    rig_->device->addService(std::string(instproxy::kServiceName), fakes::installProxyService(state_));
    localDir_ = rig_->dir / "backups";
    fs::create_directories(localDir_);
  }

  // The backup service plays `script` after the handshake; its outcome is kept for the test.
  void backupService(std::function<Status(fakes::LinkDevice&)> script) {
    rig_->device->addService(std::string(proto::kServiceName), [this, script](StreamPtr s) {
      fakes::LinkDevice d(std::move(s));
      Status st = d.handshake();
      if (st) st = script(d);
      {
        std::lock_guard lock(mu_);
        serviceStatus_ = st;
        served_ = true;
      }
      (void)d.close();
    });
  }

  // A backup whose device answers the request with success at once.
  Status backupAgainstAQuietDevice() {
    backupService([](fakes::LinkDevice& d) -> Status {
      TRY(d.receiveRequest());
      return d.sendFinalStatus(0, "");
    });
    auto client = TRY(dial());
    return client->Backup(true, nullptr);
  }

  std::vector<std::string> posted() {
    std::lock_guard lock(state_->mu);
    return state_->posted;
  }
  // Posts travel on their own connection: wait until the service has seen `n` of them.
  std::vector<std::string> waitPosted(size_t n) {
    for (int i = 0; i < 200 && posted().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return posted();
  }

  Result<std::unique_ptr<BackupClient>> dial(const Context& ctx = Context::background()) {
    return dialBackupClient(ctx, rig_->handle, localDir_);
  }
  std::string deviceDir() const { return localDir_ + "/" + rig_->handle.UDID; }

  std::unique_ptr<fakes::DeviceRig> rig_;
  std::shared_ptr<BusyLockFs> media_;
  std::shared_ptr<fakes::SimServiceState> state_;
  std::string localDir_;
  std::mutex mu_;
  Status serviceStatus_;
  bool served_ = false;
};

// ---- sync lock ----

TEST_F(ClientTest, SyncLockHeldElsewhereTimesOutAfterFiftyAttempts) {
  media_->busyFor = 1000;
  FakeClock clock;
  std::atomic<bool> done{false};
  Result<std::unique_ptr<SyncLock>> lock = fail("not run");
  std::thread t([&] {
    lock = acquireSyncLock(Context::background(), rig_->handle, clock);
    done = true;
  });
  int pauses = 0;
  while (!done) {
    if (clock.waitForPending(1, std::chrono::milliseconds(20))) {
      clock.advance(kSyncLockPause);
      ++pauses;
    }
  }
  t.join();
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(errSyncLockTimeout)) << lock.error().text();
  EXPECT_EQ(media_->attempts.load(), 50);
  EXPECT_EQ(pauses, 49);
  auto p = waitPosted(2);
  EXPECT_EQ(p, (std::vector<std::string>{std::string(proto::kSyncWillStart), std::string(proto::kSyncLockRequest)}));
  for (int i = 0; i < 200 && media_->openFiles() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(media_->openFiles(), 0u) << "the lock file is closed";
}

TEST_F(ClientTest, SyncLockGrantedAtTheThirdAttempt) {
  media_->busyFor = 2;
  FakeClock clock;
  TimePoint start = clock.now();
  std::atomic<bool> done{false};
  Result<std::unique_ptr<SyncLock>> lock = fail("not run");
  std::thread t([&] {
    lock = acquireSyncLock(Context::background(), rig_->handle, clock);
    done = true;
  });
  while (!done)
    if (clock.waitForPending(1, std::chrono::milliseconds(20))) clock.advance(kSyncLockPause);
  t.join();
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(media_->attempts.load(), 3);
  auto p = waitPosted(3);
  EXPECT_EQ(std::count(p.begin(), p.end(), std::string(proto::kSyncDidStart)), 1);

  ASSERT_TRUE((*lock)->Close());
  p = waitPosted(4);
  EXPECT_EQ(p.back(), proto::kSyncDidFinish);
  EXPECT_EQ(media_->unlocks.load(), 1);
  ASSERT_TRUE((*lock)->Close()) << "a second close finds nothing to release";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(posted().size(), 4u);
  EXPECT_EQ(media_->unlocks.load(), 1);
}

TEST_F(ClientTest, SyncLockWithoutALockFileClosesTheProxyAndPostsNoFinish) {
  media_->remove(std::string(proto::kSyncLockFile));
  auto lock = acquireSyncLock(Context::background(), rig_->handle);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().text().find("open lock file"), std::string::npos) << lock.error().text();
  auto p = waitPosted(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(posted(), std::vector<std::string>{std::string(proto::kSyncWillStart)});
}

TEST_F(ClientTest, SyncLockWaitEndsWithTheCancel) {
  media_->busyFor = 1000;
  FakeClock clock;
  Context ctx = Context::background().withCancel();
  Result<std::unique_ptr<SyncLock>> lock = fail("not run");
  std::thread t([&] { lock = acquireSyncLock(ctx, rig_->handle, clock); });
  ASSERT_TRUE(clock.waitForPending(1));
  ctx.cancel();
  t.join();
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(errCanceled));
  EXPECT_EQ(lock.error().text(), errCanceled.text) << "the context's own error, not wrapped";
}

// ---- client operations ----

TEST_F(ClientTest, BackupPreparesTheFolderAndServesTheDevice) {
  backupService([](fakes::LinkDevice& d) -> Status {
    ValuePtr req = TRY(d.receiveRequest());
    if (req->getString(proto::kKeyMessageName) != proto::kBackup) return fail("expected a backup request");
    TRY(d.request({Value::string(std::string(proto::kUploadFiles)), Value::array(std::vector<ValuePtr>{}),
                   Value::real(50.0)}));
    TRY(d.uploadFile("/var/mobile/a", req->getString(proto::kKeyTargetIdentifier) + "/aa/aabb",
                     asBytes(std::string("data"))));
    TRY(d.endUpload());
    TRY(d.receiveStatus());
    return d.sendFinalStatus(0, "");
  });
  auto client = dial();
  ASSERT_TRUE(client) << client.error().text();
  std::vector<double> progress;
  auto st = (*client)->Backup(true, [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(progress, std::vector<double>{50.0});
  EXPECT_TRUE(fs::exists(deviceDir() + "/aa/aabb"));

  // The lists are what a device expects: Info with the collected device file, an empty manifest.
  auto info = readFile(deviceDir() + "/" + std::string(proto::kInfoPlist), 1 << 20);
  ASSERT_TRUE(info);
  ValuePtr infoDict;
  ASSERT_TRUE(plist::DecodePlistBytes(*info, infoDict).second);
  EXPECT_EQ(infoDict->getString(proto::kInfoTargetIdentifier), rig_->handle.UDID);
  EXPECT_EQ(infoDict->getString(proto::kInfoDeviceName), rig_->device->info().name);
  EXPECT_EQ(infoDict->get(proto::kInfoFiles)->keys(), std::vector<std::string>{"iTunesPrefs"});
  EXPECT_GT(infoDict->get(proto::kInfoInstalledApplications)->size(), 0u);
  auto manifest = readFile(deviceDir() + "/" + std::string(proto::kManifestPlist), 1 << 20);
  ValuePtr m;
  ASSERT_TRUE(plist::DecodePlistBytes(*manifest, m).second);
  EXPECT_TRUE(m->isDict() && m->size() == 0);
  auto p = waitPosted(4);
  EXPECT_EQ(p.back(), proto::kSyncDidFinish);
}

TEST_F(ClientTest, BackupKeepsAnExistingInfoListAndFullReplacesTheManifest) {
  fs::create_directories(deviceDir());
  std::ofstream(deviceDir() + "/" + std::string(proto::kInfoPlist)) << "kept";
  std::ofstream(deviceDir() + "/" + std::string(proto::kManifestPlist)) << "old manifest";
  std::ofstream(deviceDir() + "/" + std::string(proto::kStatusPlist)) << "old status";
  ASSERT_TRUE(backupAgainstAQuietDevice());
  std::ifstream in(deviceDir() + "/" + std::string(proto::kInfoPlist));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  ValuePtr m, s;
  auto mb = readFile(deviceDir() + "/" + std::string(proto::kManifestPlist), 1 << 20);
  auto sb = readFile(deviceDir() + "/" + std::string(proto::kStatusPlist), 1 << 20);
  ASSERT_TRUE(plist::DecodePlistBytes(*mb, m).second);
  ASSERT_TRUE(plist::DecodePlistBytes(*sb, s).second);
  EXPECT_EQ(m->size(), 0u);
  EXPECT_TRUE(s->getBool(proto::kStatusIsFullBackup));
}

TEST_F(ClientTest, FullBackupDoesNotWriteThroughLinkedLists) {
  // A device folder made from an older record shares its files by hard links.
  fs::path older = rig_->dir / "older";
  fs::create_directories(older);
  fs::create_directories(deviceDir());
  for (auto name : {proto::kStatusPlist, proto::kInfoPlist}) {
    std::ofstream(older / std::string(name)) << "older record";
    fs::create_hard_link(older / std::string(name), deviceDir() + "/" + std::string(name));
  }
  ASSERT_TRUE(backupAgainstAQuietDevice());
  for (auto name : {proto::kStatusPlist, proto::kInfoPlist}) {
    std::ifstream in(older / std::string(name));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older record") << name;
  }
}

TEST_F(ClientTest, CancelDuringBackupReportsTheCancelAndReleasesTheLock) {
  std::atomic<bool> requested{false};
  backupService([&](fakes::LinkDevice& d) -> Status {
    TRY(d.receiveRequest());
    requested = true;
    (void)d.receive();  // silent until the host closes
    return ok();
  });
  Context ctx = Context::background().withCancel();
  auto client = dial(ctx);
  ASSERT_TRUE(client);
  std::thread canceller([&] {
    while (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.cancel();
  });
  auto st = (*client)->Backup(true, nullptr);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled)) << st.error().text();
  EXPECT_NE(st.error().text().find("cancelled"), std::string::npos);
  auto p = waitPosted(4);
  EXPECT_EQ(p.back(), proto::kSyncDidFinish);
  EXPECT_EQ(media_->unlocks.load(), 1);
}

TEST_F(ClientTest, RestoreSendsOptionsAndThePasswordOnlyForEncryptedBackups) {
  struct Case {
    const char* what;
    bool encrypted;
    std::string password;
    bool sent;
    bool passwordEntry;
  } cases[] = {
      {"unencrypted ignores the password", false, "pw-unused", true, false},
      {"encrypted with a password", true, "pw-given-7", true, true},
      {"encrypted without a password", true, "", false, false},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::create_directories(deviceDir());
    auto bytes = plist::EncodePlistBytes(Value::dict({{proto::kManifestIsEncrypted, c.encrypted}}));
    std::ofstream(deviceDir() + "/" + std::string(proto::kManifestPlist), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    ValuePtr got;
    backupService([&](fakes::LinkDevice& d) -> Status {
      auto req = d.receiveRequest();
      if (!req) return ok();
      got = *req;
      return d.sendFinalStatus(0, "");
    });
    auto client = dial();
    ASSERT_TRUE(client);
    auto st = (*client)->Restore(RestoreFlags{}, c.password, nullptr);
    (void)(*client)->Close();
    EXPECT_EQ(bool(st), c.sent) << c.what;
    for (int i = 0; i < 200; ++i) {
      std::lock_guard lock(mu_);
      if (served_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!c.sent) {
      EXPECT_TRUE(st.error().is(errBackupPasswordRequired));
      EXPECT_EQ(got, nullptr) << "nothing is sent";
      continue;
    }
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_EQ(got->getString(proto::kKeyMessageName), proto::kRestore);
    EXPECT_EQ(got->getString(proto::kKeySourceIdentifier), rig_->handle.UDID);
    ValuePtr opts = got->get(proto::kKeyOptions);
    EXPECT_TRUE(opts->getBool(proto::kOptRestoreSystemFiles));
    EXPECT_FALSE(opts->getBool(proto::kOptRestorePreserveSettings, true));
    EXPECT_TRUE(opts->getBool(proto::kOptRestoreDontCopyBackup));
    EXPECT_FALSE(opts->has(proto::kOptRestoreShouldReboot));
    EXPECT_FALSE(opts->has(proto::kOptRemoveItemsNotRestored));
    EXPECT_EQ(opts->has(proto::kKeyPassword), c.passwordEntry) << c.what;
  }
  // No password reaches the debug log.
  std::ifstream in(kDebugLog);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("restore"), std::string::npos);
  EXPECT_EQ(log.find("pw-given-7"), std::string::npos);
  EXPECT_EQ(log.find("pw-unused"), std::string::npos);
}

TEST_F(ClientTest, RestoreWithoutAManifestFailsBeforeTheLock) {
  backupService([](fakes::LinkDevice& d) { return d.receiveRequest().has_value() ? ok() : ok(); });
  auto client = dial();
  ASSERT_TRUE(client);
  auto st = (*client)->Restore(RestoreFlags{}, "", nullptr);
  ASSERT_FALSE(st);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(posted().empty()) << "no sync lock was requested";
}

TEST_F(ClientTest, ChangePasswordSendsOnlyTheGivenPasswords) {
  struct Case {
    std::string oldPw, newPw;
  } cases[] = {{"", ""}, {"", "new-one"}, {"old-one", ""}, {"old-one", "new-one"}};
  for (const auto& c : cases) {
    SetUp();
    ValuePtr got;
    backupService([&](fakes::LinkDevice& d) -> Status {
      got = TRY(d.receiveRequest());
      return d.sendFinalStatus(0, "");
    });
    auto client = dial();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->ChangePassword(c.oldPw, c.newPw));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->getString(proto::kKeyMessageName), proto::kChangePassword);
    EXPECT_EQ(got->getString(proto::kKeyOldPassword), c.oldPw);
    EXPECT_EQ(got->has(proto::kKeyOldPassword), !c.oldPw.empty());
    EXPECT_EQ(got->has(proto::kKeyNewPassword), !c.newPw.empty());
  }
}

TEST_F(ClientTest, HelloFailureClosesAndCloseTwiceIsHarmless) {
  rig_->device->addService(std::string(proto::kServiceName), [](StreamPtr s) {
    fakes::LinkDevice d(std::move(s));
    (void)d.handshake(104);
    (void)d.receive();
  });
  auto client = dial();
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().text().find("MBErrorDomain/104"), std::string::npos) << client.error().text();

  SetUp();
  backupService([](fakes::LinkDevice& d) -> Status {
    TRY(d.receiveRequest());
    return d.sendFinalStatus(0, "", Value::string("info text"));
  });
  auto c2 = dial();
  ASSERT_TRUE(c2);
  auto info = (*c2)->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, "info text");
  (void)(*c2)->Close();
  (void)(*c2)->Close();
}

// ---- lists ----

TEST(InfoList, AppEntriesNeedAllThreeAndTheUdidIsUpperCased) {
  AppRecord full, noSinf, noId;
  full.bundleIdentifier = "com.example.full";
  full.sinfData = {1, 2};
  full.metadata = {3};
  noSinf.bundleIdentifier = "com.example.nosinf";
  noSinf.metadata = {3};
  noId.sinfData = {1};
  noId.metadata = {1};
  ValuePtr d = buildInfoDict({"00008030-00abcdef", "SER", "Phone", "iPhone14,2", "16.4", "20E"}, {full, noSinf, noId},
                             {}, {});
  EXPECT_EQ(d->size(), 16u);
  EXPECT_EQ(d->get(proto::kInfoApplications)->keys(), std::vector<std::string>{"com.example.full"});
  EXPECT_EQ(d->get(proto::kInfoInstalledApplications)->size(), 2u);
  EXPECT_EQ(d->getString(proto::kInfoUniqueIdentifier), "00008030-00ABCDEF");
  EXPECT_EQ(d->get(proto::kInfoFiles)->size(), 0u);
  ValuePtr d2 = buildInfoDict({"x"}, {}, {}, {});
  EXPECT_NE(d->getString(proto::kInfoGuid), d2->getString(proto::kInfoGuid));
  EXPECT_EQ(d->getString(proto::kInfoGuid).size(), 36u);
}

}  // namespace
}  // namespace tovrax::backup
