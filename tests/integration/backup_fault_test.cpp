// Backups from the simulator run as a process, with faults: the simulator killed in the middle of
// a backup, a cancel in the middle of one, while a backup waits for its first progress, during an
// unpack, and the device closing the stream inside a file. Each time the earlier record stays as
// it was, the record list holds only it, no work folder or staging copy is left, and the answer is
// translated. The program itself killed while a backup waits or an unpack runs (in a process of
// its own) leaves its folder, and the next start's clean-up removes it and nothing else.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "backup/leftovers.h"
#include "backup/service.h"
#include "backup/service_protocol.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "backup/test_files.h"
#include "fakes/device/temp_dir.h"
#include "fakes/test_child.h"
#include "integration/sim_process.h"
#include "tables/tables.h"
#include "workbench/registry.h"

namespace tovrax {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUdid = "00008110-000FA17FA17FA170";

// A run of the program, against the simulator the test runs, that starts a backup (a[2] empty) or
// an unpack of the record a[2], with data folder a[0] and backup root a[1]; the test kills it.
const testchild::Register operationRun{"backup-operation", [](const std::vector<std::string>& a) {
  if (a.size() != 3 || !tables::initAll("")) return 2;
  app::settings().set(app::kDataDirKey, a[0]);
  auto reg = workbench::newDeviceRegistry();
  if (!reg) return 3;
  auto list = reg->manager().List();
  if (!list || list->size() != 1) return 4;
  auto gen = workbench::beginSelection();
  workbench::commitSelection(list->front(), gen);
  backup::BackupServiceHooks hooks;
  hooks.backupRoot = [root = a[1]] { return root; };
  hooks.emit = [](std::string_view, const nlohmann::ordered_json&) {};
  backup::BackupService service(hooks);
  auto r = a[2].empty() ? service.backupFromDevice(true, {}) : service.DecryptBackupRecord(a[2], "");
  testchild::tell("answered " + std::to_string(r.status));
  return 0;
}};
const testchild::Register nextStartRun{"next-start", backup::nextStartRoutine};

// Every file's relative name and bytes, in order: equal texts mean an unchanged folder.
std::string folderDigest(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::ostringstream out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out << fs::relative(f, root).string() << '\n' << in.rdbuf() << '\n';
  }
  return std::to_string(std::hash<std::string>{}(out.str())) + "/" + std::to_string(files.size());
}

class BackupFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tables::initAll(""));
    ::setenv(usbmux::kSocketAddressEnv, ("unix://" + (dir / "usbmuxd")).c_str(), 1);
    ::setenv(kPairRecordDirEnv, (dir / "records").c_str(), 1);
    app::settings().set(app::kDataDirKey, dir / "data");
    root = dir / "backup";
    startSim();
    backup::BackupServiceHooks hooks;
    hooks.backupRoot = [this] { return root.string(); };
    hooks.emit = [](std::string_view, const nlohmann::ordered_json&) {};
    service = std::make_unique<backup::BackupService>(hooks);
  }
  void TearDown() override {
    service.reset();
    sim.reset();
    workbench::resetSelectionForTest();
    ::unsetenv(usbmux::kSocketAddressEnv);
    ::unsetenv(kPairRecordDirEnv);
  }
  void startSim() {
    sim.reset();
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--socket", dir / "usbmuxd", "--pair-records",
                                                                dir / "records", "--device", "udid=" + kUdid});
    ASSERT_EQ(sim->line(), "ready unix://" + (dir / "usbmuxd"));
    auto reg = workbench::newDeviceRegistry();
    ASSERT_TRUE(reg);
    auto list = reg->manager().List();
    ASSERT_TRUE(list && list->size() == 1);
    workbench::resetSelectionForTest();
    auto gen = workbench::beginSelection();
    workbench::commitSelection(list->front(), gen);
  }
  std::vector<std::string> deviceFolder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / kUdid)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The earlier record is as it was and is the only thing in the device folder and the list.
  void expectOnlyTheEarlierRecord(const fs::path& earlier, const std::string& digest, const app::ResultEnvelope& failed) {
    EXPECT_EQ(failed.status, 1);
    ASSERT_TRUE(failed.data.is_string());
    EXPECT_NE(failed.data.get<std::string>(), failed.error) << "the raw text, untranslated";
    EXPECT_EQ(folderDigest(earlier), digest);
    EXPECT_EQ(deviceFolder(), std::vector<std::string>{earlier.filename().string()});
    auto list = service->GetBackupRecords();
    ASSERT_EQ(list.status, 0) << list.error;
    ASSERT_EQ(list.data.size(), 1u);
    EXPECT_EQ(list.data[0]["Path"], earlier.string());
  }
  // How many operations the simulated device was asked for.
  int deviceRequests() {
    std::string line = sim->command("state " + kUdid);
    if (!line.starts_with("state ")) return -1;
    auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
    return j.is_object() ? j["backup"].value("requests", -1) : -1;
  }
  bool waitForRequests(int n) {
    for (int i = 0; i < 2000; ++i) {
      if (deviceRequests() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> operationFolders() {
    std::vector<std::string> out;
    for (const auto& name : deviceFolder())
      if (backup::isOperationFolderName(name)) out.push_back(name);
    return out;
  }
  // The next start of the program, in a process of its own, after a run that was killed and left
  // its folder: the start-up clean-up removes it and nothing else.
  void nextStart(const fs::path& earlier, const std::string& digest) {
    ASSERT_EQ(operationFolders().size(), 1u) << "the killed run left its folder";
    auto start = testchild::start("next-start", {dir / "data", root.string()});
    int status = start->wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(operationFolders().empty());
    EXPECT_EQ(folderDigest(earlier), digest);
    EXPECT_EQ(deviceFolder(), std::vector<std::string>{earlier.filename().string()});
  }
  // Runs a backup (no record) or an unpack of the record in a run of the program of its own, on a
  // device that holds its request without answering, and kills that run once the request has
  // arrived and its folder exists.
  void killTheProgramWhileTheDeviceHolds(const std::string& record) {
    int before = deviceRequests();
    ASSERT_EQ(sim->command("backup " + kUdid + " silent"), "ok");
    auto run = testchild::start("backup-operation", {dir / "data", root.string(), record});
    ASSERT_TRUE(waitForRequests(before + 1)) << "the request never reached the device";
    for (int i = 0; i < 2000 && operationFolders().empty(); ++i) std::this_thread::sleep_for(5ms);
    run->signal(SIGKILL);
    run->wait();
  }
  // Runs the operation on a device that holds its request without answering, and kills the
  // simulator once the request has arrived (and the operation's folder exists).
  app::ResultEnvelope killWhileTheDeviceHolds(const std::function<app::ResultEnvelope()>& operation) {
    int before = deviceRequests();
    EXPECT_EQ(sim->command("backup " + kUdid + " silent"), "ok");
    app::ResultEnvelope answer;
    std::thread t([&] { answer = operation(); });
    EXPECT_TRUE(waitForRequests(before + 1)) << "the request never reached the device";
    EXPECT_EQ(operationFolders().size(), 1u) << "the operation's work folder or staging copy";
    sim->signal(SIGKILL);
    t.join();
    return answer;
  }
  // Waits until the device has stored its first files in the work folder of the running backup.
  bool waitForStoredFiles(const std::atomic<bool>& done) {
    for (int i = 0; i < 20000 && !done; ++i) {
      for (const auto& e : fs::directory_iterator(root / kUdid)) {
        std::error_code ec;
        fs::path dev = e.path() / kUdid;
        if (e.path().string().ends_with(backup::svc::kWorkSuffix) && fs::exists(dev, ec))
          for (const auto& sub : fs::directory_iterator(dev, ec))
            if (sub.is_directory() && sub.path().filename().string().size() == 2) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // A second backup interrupted as soon as the device has stored its first files in the work
  // folder leaves the first record as it was.
  void interruptedBackupKeepsTheEarlierRecord(const std::function<void()>& interrupt) {
    fs::path earlier = fullBackup();
    ASSERT_FALSE(earlier.empty());
    std::string digest = folderDigest(earlier);
    std::atomic<bool> done{false};
    app::ResultEnvelope failed;
    std::thread t([&] {
      failed = service->backupFromDevice(true, {});
      done = true;
    });
    bool caught = waitForStoredFiles(done);
    if (caught) interrupt();
    t.join();
    ASSERT_TRUE(caught) << "the backup ended before any file was stored";
    expectOnlyTheEarlierRecord(earlier, digest, failed);
  }
  fs::path fullBackup() {
    auto r = service->backupFromDevice(true, {});
    EXPECT_EQ(r.status, 0) << r.error;
    return r.status == 0 ? fs::path(r.data["RecordPath"].get<std::string>()) : fs::path();
  }

  fakes::TempDir dir;
  fs::path root;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<backup::BackupService> service;
};

TEST_F(BackupFaults, TheSimulatorKilledInTheMiddleOfABackup) {
  interruptedBackupKeepsTheEarlierRecord([this] { sim->signal(SIGKILL); });
}

// What the page does when another device is selected while a backup runs.
TEST_F(BackupFaults, ACancelInTheMiddleOfABackup) {
  interruptedBackupKeepsTheEarlierRecord([this] { EXPECT_EQ(service->CancelActiveBackup().status, 0); });
  // The device is still there: the next backup works.
  EXPECT_FALSE(fullBackup().empty());
}

TEST_F(BackupFaults, TheSimulatorKilledWhileABackupWaitsForItsFirstProgress) {
  fs::path earlier = fullBackup();
  ASSERT_FALSE(earlier.empty());
  std::string digest = folderDigest(earlier);
  // The keep-alive connection goes with the simulator: the time-out of a lost keep-alive.
  auto failed = killWhileTheDeviceHolds([&] { return service->backupFromDevice(true, {}); });
  EXPECT_EQ(failed.status, 1);
  ASSERT_TRUE(failed.data.is_string());
  EXPECT_EQ(failed.data.get<std::string>().find("backup_"), std::string::npos) << "a translated text";
  EXPECT_EQ(folderDigest(earlier), digest);
  EXPECT_TRUE(operationFolders().empty()) << "the work folder went with the answer";
}

TEST_F(BackupFaults, TheSimulatorKilledDuringAnUnpack) {
  fs::path earlier = fullBackup();
  ASSERT_FALSE(earlier.empty());
  std::string digest = folderDigest(earlier);
  auto failed = killWhileTheDeviceHolds([&] { return service->DecryptBackupRecord(earlier.string(), ""); });
  EXPECT_EQ(failed.status, 1);
  ASSERT_TRUE(failed.data.is_string());
  EXPECT_NE(failed.data.get<std::string>(), failed.error) << "the raw text, untranslated";
  EXPECT_FALSE(fs::exists(earlier.string() + "_unback"));
  EXPECT_EQ(folderDigest(earlier), digest);
  EXPECT_TRUE(operationFolders().empty()) << "the staging copy went with the answer";
}

TEST_F(BackupFaults, TheProgramKilledWhileABackupWaitsForItsFirstProgress) {
  fs::path earlier = fullBackup();
  ASSERT_FALSE(earlier.empty());
  std::string digest = folderDigest(earlier);
  killTheProgramWhileTheDeviceHolds("");
  nextStart(earlier, digest);
}

TEST_F(BackupFaults, TheProgramKilledDuringAnUnpack) {
  fs::path earlier = fullBackup();
  ASSERT_FALSE(earlier.empty());
  std::string digest = folderDigest(earlier);
  killTheProgramWhileTheDeviceHolds(earlier.string());
  EXPECT_FALSE(fs::exists(earlier.string() + "_unback"));
  nextStart(earlier, digest);
}

TEST_F(BackupFaults, TheDeviceClosesTheStreamInsideAFile) {
  fs::path earlier = fullBackup();
  ASSERT_FALSE(earlier.empty());
  std::string digest = folderDigest(earlier);
  ASSERT_EQ(sim->command("backup " + kUdid + " close-in-upload"), "ok");
  auto failed = service->backupFromDevice(true, {});
  expectOnlyTheEarlierRecord(earlier, digest, failed);
  // An unpack cut short the same way fails and leaves no tree.
  auto unpack = service->DecryptBackupRecord(earlier.string(), "");
  EXPECT_EQ(unpack.status, 1);
  EXPECT_FALSE(fs::exists(earlier.string() + "_unback"));
  EXPECT_EQ(folderDigest(earlier), digest);
}

}  // namespace
}  // namespace tovrax
