// The time limits of a backup until the device reports its first progress, on a fake clock: the
// keep-alive service missing (60 s), the keep-alive connection lost, and 20 minutes in all.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "backup/service_protocol.h"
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

TEST_F(BackupTimeouts, ATimeoutWhileTheDeviceIsGoneSaysSo) {
  hooks.deviceStillAttached = [](const DeviceHandle&) { return false; };
  auto r = runSilentBackup(std::chrono::seconds(1));
  EXPECT_EQ(r.data, app::Localize("backup_device_detached"));
}

}  // namespace
}  // namespace tovrax::backup
