// DeviceFileService against a simulated device: its file service and crash-report area with the
// simulator's sample trees, the developer tools' directory listing and the crash-report mover.
#include "workbench/device_file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/datadirs.h"
#include "app/settings.h"
#include "device/usbmux_protocol.h"
#include "fakes/afc/sim_services.h"
#include "fakes/device/fake_device.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"
#include "fakes/dtx/sim_services.h"
#include "fakes/services/sim_services.h"
#include "services/crash_mover_protocol.h"
#include "services/installation_proxy_protocol.h"
#include "workbench/device_service.h"

namespace tovrax::workbench {
namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::ordered_json;

std::string readLocal(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const Json& entries) {
  std::vector<std::string> out;
  if (entries.is_array())
    for (const auto& e : entries) out.push_back(e.is_string() ? e.get<std::string>() : e["Name"].get<std::string>());
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

class DeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = fakes::FakeUsbmuxd::start(dir_ / "usbmuxd").value();
    ::setenv(usbmux::kSocketAddressEnv, daemon_->address().c_str(), 1);
    ::setenv(kPairRecordDirEnv, (dir_ / "records").c_str(), 1);
    app::settings().set(app::kDataDirKey, dir_ / "data");
    resetSelectionForTest();
  }
  void TearDown() override {
    daemon_->stop();
    if (device_) device_->stop();
    ::unsetenv(usbmux::kSocketAddressEnv);
    ::unsetenv(kPairRecordDirEnv);
    app::settings().set(app::kDataDirKey, "");
    resetSelectionForTest();
  }

  // Attaches the simulated device (with what `more` adds) and selects it.
  void attach(std::string connectionType = "USB", const std::function<void(fakes::FakeDevice&)>& more = {}) {
    device_ = std::make_shared<fakes::FakeDevice>(fakes::FakeDeviceInfo{.connectionType = std::move(connectionType)});
    auto files = fakes::addFileServices(*device_);
    media_ = std::static_pointer_cast<fakes::MemoryAfcFs>(files.media);
    reports_ = std::static_pointer_cast<fakes::MemoryAfcFs>(files.crashReports);
    fakes::addDevToolsServices(*device_);
    device_->addService(std::string(crashmover::kServiceName), fakes::crashMoverService());
    if (more) more(*device_);
    daemon_->addDevice(device_);
    DeviceService devices;
    auto list = devices.ListDevices();
    ASSERT_EQ(list.status, 0) << list.error;
    ASSERT_EQ(list.data["DeviceList"].size(), 1u);
    auto sel = devices.SelectDeviceById(list.data["DeviceList"][0]["DeviceID"].get<int64_t>());
    ASSERT_EQ(sel.status, 0) << sel.error;
  }

  fakes::TempDir dir_;
  std::unique_ptr<fakes::FakeUsbmuxd> daemon_;
  std::shared_ptr<fakes::FakeDevice> device_;
  std::shared_ptr<fakes::MemoryAfcFs> media_, reports_;
  DeviceFileService svc_;
};

TEST_F(DeviceFiles, EveryMethodNeedsASelectedDevice) {
  EXPECT_EQ(svc_.ListDirAfc("/").status, 1);
  EXPECT_EQ(svc_.Remove({"x"}).status, 1);
  EXPECT_EQ(svc_.CrashReportList("/", "*").status, 1);
  EXPECT_EQ(svc_.CrashReportCollect().status, 1);
}

TEST_F(DeviceFiles, ListingsRootEveryFormOfThePath) {
  attach();
  for (const char* root : {"", "/", "./", " . "}) {
    auto r = svc_.ListDirAfc(root);
    ASSERT_EQ(r.status, 0) << root << ": " << r.error;
    auto n = names(r.data);
    EXPECT_TRUE(has(n, "DCIM") && has(n, "Downloads") && has(n, "Photos")) << root;
    EXPECT_FALSE(has(n, ".") || has(n, "..")) << root;
  }
  auto sub = svc_.ListDirAfc("  DCIM/100APPLE ");
  ASSERT_EQ(sub.status, 0) << sub.error;
  EXPECT_EQ(names(sub.data), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
  EXPECT_EQ(sub.data[0]["Type"], "S_IFREG");
  EXPECT_EQ(sub.data[0]["Size"], 2054);
  auto empty = svc_.ListDirAfc("/Books");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.data.is_null());

  // The developer tools' listing takes absolute paths.
  EXPECT_TRUE(has(names(svc_.ListDir("").data), "private"));
  for (const char* p : {"./var/mobile", "var/mobile", "/var/mobile"})
    EXPECT_EQ(names(svc_.ListDir(p).data), (std::vector<std::string>{"Library", "Media"})) << p;
  auto none = svc_.ListDir("/nothing");
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.data.is_null());
}

TEST_F(DeviceFiles, RemoveGoesOnAndAnswersTheFirstFailure) {
  attach();
  auto emptyList = svc_.Remove({});
  EXPECT_EQ(emptyList.status, 1);
  EXPECT_EQ(emptyList.data, "");
  EXPECT_EQ(emptyList.error, "");

  media_->deny("/Recordings");
  auto r = svc_.Remove({"Recordings", "Downloads/readme.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("permission denied"), std::string::npos) << r.error;
  EXPECT_FALSE(media_->exists("/Downloads/readme.txt"));
  EXPECT_TRUE(media_->exists("/Recordings"));
}

TEST_F(DeviceFiles, MakeDirAndRemoveEmptyDirTouchOnlyEmptyDirectSubfolders) {
  attach();
  ASSERT_EQ(svc_.MakeDir("/Work/empty").status, 0);
  ASSERT_EQ(svc_.MakeDir("Work/outer/inner").status, 0);
  media_->addFile("/Work/full/f.txt", "f");
  auto r = svc_.RemoveEmptyDir("/Work/");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_FALSE(media_->exists("/Work/empty"));
  EXPECT_TRUE(media_->exists("/Work/outer/inner"));  // holds only an empty folder: kept
  EXPECT_TRUE(media_->exists("/Work/full/f.txt"));
  ASSERT_EQ(svc_.RemoveEmptyDir("/Work/outer/inner").status, 0);
  EXPECT_TRUE(media_->exists("/Work/outer/inner"));  // the folder itself is never removed
}

TEST_F(DeviceFiles, FileToPCPullsEachEntryUnderItsOwnName) {
  attach();
  std::string out = dir_ / "out";
  fsys::create_directories(out);
  auto r = svc_.FileToPC({"./Photos", "/Downloads"}, out);
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(readLocal(out + "/Photos/100APPLE/IMG_0001.JPG").size(), 2054u);
  EXPECT_EQ(readLocal(out + "/Downloads/latest.txt"), "Files on the simulated device.\n");
  EXPECT_FALSE(fsys::exists(out + "/Downloads/outside"));

  // A device path without a name of its own would write into the folder or its parent.
  for (const char* bad : {"", ".", "..", "/", "./", "Downloads/.."}) {
    auto refused = svc_.FileToPC({bad}, out + "/sub");
    EXPECT_EQ(refused.status, 1) << bad;
  }
  EXPECT_FALSE(fsys::exists(out + "/sub"));
}

TEST_F(DeviceFiles, FileToMobileStopsAtAMissingPathAndRefusesAFifo) {
  attach();
  std::string a = dir_ / "a.txt", b = dir_ / "b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  auto missing = svc_.FileToMobile("/Downloads", {a, dir_ / "none", b});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.error, "");
  EXPECT_TRUE(media_->exists("/Downloads/a.txt"));
  EXPECT_FALSE(media_->exists("/Downloads/b.txt"));

  std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto special = svc_.FileToMobile("/Downloads", {fifo});
  EXPECT_EQ(special.status, 1);
  EXPECT_NE(special.error.find("neither a regular file nor a folder"), std::string::npos) << special.error;

  // A folder arrives as a folder of its own name.
  fsys::create_directories(dir_ / "Trip");
  std::ofstream(dir_ / "Trip/p.jpg") << "p";
  ASSERT_EQ(svc_.FileToMobile("./Downloads", {dir_ / "Trip/"}).status, 0);
  EXPECT_EQ(media_->contents("/Downloads/Trip/p.jpg"), toBytes("p"));
}

TEST_F(DeviceFiles, CollectNeedsACable) {
  attach("Network");
  auto r = svc_.CrashReportCollect();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("crashreport_usb_required"), std::string::npos) << r.error;
}

TEST_F(DeviceFiles, CollectStartsTheMover) {
  attach();
  auto r = svc_.CrashReportCollect();
  EXPECT_EQ(r.status, 0) << r.error;
}

// Selecting a device starts the app-icon refresh on a worker of its own; a process that ends meanwhile
// waits for it rather than destroying what it uses under it. The child process ends while the
// refresh is waiting for a slow app list, and the refresh still gets to report its end.
TEST_F(DeviceFiles, ExitWaitsForTheIconRefreshOfTheSelection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto slowAppList = [](fakes::FakeDevice& d) {
    d.addService(std::string(instproxy::kServiceName), [](StreamPtr s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)s->close();
    });
  };
  EXPECT_EXIT(
      {
        attach("USB", slowAppList);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "app icons: refresh cannot list the apps");
}

TEST_F(DeviceFiles, CrashReportListLeavesOutSyncedCopiesAndAbsoluteLinks) {
  attach();
  for (const char* pattern : {"", "*"}) {
    auto r = svc_.CrashReportList("/", pattern);
    ASSERT_EQ(r.status, 0) << r.error;
    auto n = names(r.data);
    EXPECT_TRUE(has(n, "MyApp-2024-05-02-090000.ips") && has(n, "MyApp-last.ips") && has(n, "Retired")) << pattern;
    EXPECT_FALSE(has(n, "Old-2024-04-01-000000.ips.synced") || has(n, "system_logs")) << pattern;
  }
}

TEST_F(DeviceFiles, CrashReportRemoveCountsRefusedAndMissingReportsOut) {
  attach();
  auto one = svc_.CrashReportRemove({"Weather-2024-05-01-101010.ips", "Secure-2024-05-01-070000.ips"});
  ASSERT_EQ(one.status, 0) << one.error;
  EXPECT_EQ(one.data, 1);
  EXPECT_FALSE(reports_->exists("/Weather-2024-05-01-101010.ips"));
  auto none = svc_.CrashReportRemove({"/Secure-2024-05-01-070000.ips", "gone.ips"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.error, "crashreport_remove_all_skipped");
  EXPECT_EQ(svc_.CrashReportRemove({}).status, 1);
}

TEST_F(DeviceFiles, CrashReportSave) {
  attach();
  std::string out = dir_ / "saved";
  fsys::create_directories(out);
  auto synced = svc_.CrashReportSave({"Old-2024-04-01-000000.ips.synced"}, out);
  EXPECT_EQ(synced.status, 1);
  EXPECT_EQ(synced.error, "crashreport_save_all_skipped");
  EXPECT_TRUE(fsys::is_empty(out));

  auto r = svc_.CrashReportSave({"MyApp-last.ips", "Secure-2024-05-01-070000.ips", "ResetCounter-latest.log"}, out);
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(readLocal(out + "/MyApp-last.ips"), toString(*reports_->contents("/MyApp-2024-05-02-090000.ips")));
  EXPECT_EQ(readLocal(out + "/ResetCounter-latest.log"), "reset counter: newest\n");
  EXPECT_FALSE(fsys::exists(out + "/Secure-2024-05-01-070000.ips"));

  for (const char* bad : {"", "..", "/"}) EXPECT_EQ(svc_.CrashReportSave({bad}, out).status, 1) << bad;
}

TEST_F(DeviceFiles, ReportFileView) {
  attach();
  auto upper = svc_.ReportFileView("MyApp.IPS");
  EXPECT_EQ(upper.status, 1);
  EXPECT_EQ(upper.error, "file_type_error");

  auto ips = svc_.ReportFileView("/MyApp-2024-05-02-090000.ips");
  ASSERT_EQ(ips.status, 0) << ips.error;
  EXPECT_NE(ips.data.get<std::string>().find("Exception Type:  EXC_CRASH (SIGABRT)"), std::string::npos);
  auto broken = svc_.ReportFileView("Broken-2024-05-01-060000.ips");
  EXPECT_EQ(broken.data, "not a report header\n{\"pid\":1}\n");
  auto log = svc_.ReportFileView("ResetCounter-2024-05-01-080000.log");
  EXPECT_EQ(log.data, "reset counter: older\n");

  // Notices answer with success so the page shows them in place of the report.
  for (const char* p : {"Old-2024-04-01-000000.ips.synced", "Secure-2024-05-01-070000.ips"}) {
    auto n = svc_.ReportFileView(p);
    EXPECT_EQ(n.status, 0) << p;
    EXPECT_TRUE(n.data.is_string() && !n.data.get<std::string>().empty()) << p;
  }

  // Not readable directly: pulled into the reports folder, through the newest ".log".
  auto latest = svc_.ReportFileView("ResetCounter-latest.log");
  ASSERT_EQ(latest.status, 0) << latest.error;
  EXPECT_EQ(latest.data, "reset counter: newest\n");
  std::string folder = app::reportDataDir();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((folder + "/ResetCounter-latest.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DeviceFiles, ReportFileViewPullsToTheCleanedNameItFormats) {
  attach();
  reports_->addLink("/Odd:name-latest.ips", "Odd:name-gone.ips");
  reports_->addFile("/Odd:name-2024.log", "odd log\n");
  auto r = svc_.ReportFileView("Odd:name-latest.ips");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.data, "odd log\n");
  EXPECT_TRUE(fsys::exists(app::reportDataDir() + "/Odd_name-latest.ips"));
  EXPECT_FALSE(fsys::exists(app::reportDataDir() + "/Odd:name-latest.ips"));
}

}  // namespace
}  // namespace tovrax::workbench
