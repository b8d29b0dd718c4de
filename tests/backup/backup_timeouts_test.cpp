// The time limits of a backup until the device reports its first progress, on a fake clock: the
// keep-alive service missing (60 s), the keep-alive connection lost, and 20 minutes in all.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "fakes/backup/keep_alive.h"
#include "service_fixture.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;

class BackupTimeouts : public SimPhone {
 protected:
  // Runs a backup of the silent device while the fake clock moves `step` at a time.
  app::ResultEnvelope runSilentBackup(std::chrono::seconds step) {
    setSwitch("silent");
    hooks.clock = &clock;
    std::atomic<bool> done{false};
    app::ResultEnvelope result;
    std::thread t([&] {
      result = svc().backupFromDevice(true, {});
      done = true;
    });
    for (int i = 0; i < 20000 && !done; ++i) {
      clock.advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
    return result;
  }
  void expectNothingLeft() {
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(root / device->udid(), ec));
  }
  FakeClock clock;
};

TEST_F(BackupTimeouts, WithoutTheKeepAliveServiceSixtySecondsWithoutProgressEndIt) {
  auto start = clock.now();
  auto r = runSilentBackup(std::chrono::seconds(1));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.data, app::Localize("backup_timeout_keepalive_unavailable"));
  // Three attempts 2 s apart, then the 60 s limit; far below the overall 20 minutes.
  EXPECT_LT(clock.now() - start, std::chrono::minutes(5));
  expectNothingLeft();
}

TEST_F(BackupTimeouts, AKeepAliveConnectionLostBeforeProgressEndsIt) {
  device->addService(std::string(svc::kKeepAliveService), [](StreamPtr s) { (void)s->close(); });
  auto r = runSilentBackup(std::chrono::seconds(1));
  EXPECT_EQ(r.data, app::Localize("backup_timeout_keepalive_lost"));
  expectNothingLeft();
}

TEST_F(BackupTimeouts, TwentyMinutesWithoutProgressEndItWhileTheKeepAliveIsAnswered) {
  auto keepAlive = fakes::addKeepAliveService(*device, std::chrono::milliseconds(5));
  auto start = clock.now();
  auto r = runSilentBackup(std::chrono::seconds(2));
  EXPECT_EQ(r.data, app::Localize("backup_timeout_no_progress"));
  EXPECT_GE(clock.now() - start, std::chrono::minutes(20));
  EXPECT_GT(keepAlive->polos.load(), 0);
  expectNothingLeft();
}

// After a time-out the protocol worker may still be writing into the work folder (a file that was
// on its way when the session closed): the folder goes only once the worker has stopped.
TEST_F(BackupTimeouts, TheWorkFolderGoesOnlyOnceTheProtocolWorkerHasStopped) {
  device->addService(std::string(svc::kKeepAliveService), [](StreamPtr s) { (void)s->close(); });
  std::atomic<bool> wrote{false};
  hooks.protocolWorkerEnding = [&](const fs::path& work) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ensureDir(work / device->udid() / "ab"));
    wrote = true;
  };
  auto r = runSilentBackup(std::chrono::seconds(1));
  EXPECT_EQ(r.data, app::Localize("backup_timeout_keepalive_lost"));
  EXPECT_TRUE(wrote);
  expectNothingLeft();
}

// A worker that does not stop within the bound: the call answers anyway, and the worker removes
// the work folder itself when it ends.
TEST_F(BackupTimeouts, AWorkerSlowerThanTheBoundRemovesTheWorkFolderItself) {
  device->addService(std::string(svc::kKeepAliveService), [](StreamPtr s) { (void)s->close(); });
  hooks.letGoWait = std::chrono::milliseconds(20);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool hookDone = false;
  hooks.protocolWorkerEnding = [&](const fs::path& work) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    EXPECT_TRUE(ensureDir(work / device->udid() / "ab"));
    hookDone = true;
    cv.notify_all();
  };
  auto r = runSilentBackup(std::chrono::seconds(1));
  EXPECT_EQ(r.data, app::Localize("backup_timeout_keepalive_lost"));
  std::error_code ec;
  EXPECT_FALSE(fs::is_empty(root / device->udid(), ec)) << "the worker still holds it";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    // The hook's lock, wait and condition live in this frame: the worker is done with them before
    // the frame goes.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return hookDone; });
  }
  for (int i = 0; i < 1000 && !fs::is_empty(root / device->udid(), ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  expectNothingLeft();
}

TEST_F(BackupTimeouts, ATimeoutWhileTheDeviceIsGoneSaysSo) {
  hooks.deviceStillAttached = [](const DeviceHandle&) { return false; };
  auto r = runSilentBackup(std::chrono::seconds(1));
  EXPECT_EQ(r.data, app::Localize("backup_device_detached"));
}

}  // namespace
}  // namespace tovrax::backup
