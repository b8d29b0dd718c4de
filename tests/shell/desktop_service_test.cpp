// DesktopService against fake settings, dialogs and daemon.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/catalogue.h"
#include "device/usbmux.h"
#include "platform/reveal.h"
#include "shell/desktop_service.h"

namespace tovrax::shell {
namespace {

namespace fs = std::filesystem;

struct Desktop : ::testing::Test {
  Desktop() {
    char tmpl[] = "/tmp/tovrax-desktop-XXXXXX";
    root = mkdtemp(tmpl);
    settings["dataDir"] = root.string();
    settings["version"] = "2";
    DesktopDeps d;
    d.setting = [this](const std::string& k) { return settings[k]; };
    d.setSetting = [this](const std::string& k, const std::string& v) -> Status {
      settings[k] = v;
      return ok();
    };
    d.dataDirKey = "dataDir";
    d.backupPathKey = "backupPath";
    d.defaultDataDir = [] { return Result<std::string>("/home/u/tovrax"); };
    d.currentDeviceScreenshotDir = [this]() -> Result<std::string> {
      if (!device) return fail("no device selected");
      return (root / "shots" / "UDID1").string();
    };
    d.localize = [](const std::string& id) { return "T:" + id; };
    d.saveDialog = [this](const platform::DialogOptions& o) -> Result<std::optional<std::string>> {
      lastDialog = o;
      return chosen;
    };
    d.openDialog = d.saveDialog;
    d.directoryDialog = d.saveDialog;
    d.multipleDialog = [this](const platform::DialogOptions& o) -> Result<std::vector<std::string>> {
      lastDialog = o;
      if (!chosen) return std::vector<std::string>{};
      return std::vector<std::string>{*chosen, *chosen};
    };
    d.writeClipboard = [this](const std::string& t) -> Status {
      clipboard = t;
      return ok();
    };
    d.reveal = [this](const std::string& p) -> Status {
      revealed.push_back(p);
      return revealResult;
    };
    d.emit = [this](std::string_view event, const nlohmann::ordered_json& v) { emitted.emplace_back(std::string(event), v); };
    d.listDevices = [this]() -> Status { return listResult; };
    d.unixSeconds = [] { return int64_t(1767225600); };
    svc = std::make_unique<DesktopService>(std::move(d));
  }
  ~Desktop() override { fs::remove_all(root); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root;
  std::map<std::string, std::string> settings;
  std::optional<std::string> chosen;
  platform::DialogOptions lastDialog;
  std::string clipboard;
  std::vector<std::string> revealed;
  Status revealResult = ok();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
  bool device = false;
  Status listResult = ok();
  std::unique_ptr<DesktopService> svc;
};

TEST_F(Desktop, ExportFileOffersATimestampNameWhenNoneIsGiven) {
  chosen.reset();
  auto r = svc->ExportFile("aGk=", false, "");
  EXPECT_EQ(lastDialog.defaultName, "tovrax-1767225600");
  EXPECT_TRUE(lastDialog.canCreateFolders);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.data.is_null());  // cancelled: success without data
}

TEST_F(Desktop, ExportFileDecodesOrWritesRaw) {
  fs::path target = root / "out.txt";
  chosen = target.string();
  auto bad = svc->ExportFile("not base64!", false, "x.txt");
  EXPECT_EQ(bad.status, 1);
  EXPECT_FALSE(fs::exists(target));
  auto raw = svc->ExportFile("not base64!", true, "x.txt");
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.data, target.string());
  EXPECT_EQ(read(target), "not base64!");
  auto decoded = svc->ExportFile("aGVsbG8gd29ybGQ=", false, "x.txt");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(read(target), "hello world");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(Desktop, ExportFileIntoAMissingFolderLeavesNothing) {
  chosen = (root / "gone" / "out.txt").string();
  auto r = svc->ExportFile("abc", true, "out.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0);
}

TEST_F(Desktop, Base64) {
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("YQ=="), "a");
  EXPECT_EQ(decodeBase64("YWI="), "ab");
  EXPECT_EQ(decodeBase64("YWJj"), "abc");
  for (const char* bad : {"YQ", "Y===", "YQ==YWJj", "YW=j", "YWJ*"}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

TEST_F(Desktop, SettingBackupPath) {
  auto empty = svc->SettingBackupPath("");
  auto relative = svc->SettingBackupPath("backups");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(relative.status, 1);
  EXPECT_NE(empty.error, relative.error);
  EXPECT_EQ(settings.count("backupPath"), 0u);
  std::string good = (root / "b" / "c").string();
  auto r = svc->SettingBackupPath(good);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, good);
  EXPECT_TRUE(fs::is_directory(good));
  EXPECT_EQ(settings["backupPath"], good);
}

TEST_F(Desktop, ConfigChecks) {
  EXPECT_EQ(svc->CheckConfig().status, 0);
  EXPECT_EQ(svc->GetConfigDataPath().data, root.string());
  EXPECT_EQ(svc->SetConfig("").status, 0);
  EXPECT_EQ(settings["dataDir"], "");
  EXPECT_EQ(svc->CheckConfig().status, 1);
  EXPECT_EQ(svc->GetConfigDataPath().data, "/home/u/tovrax");
  settings["dataDir"] = "/x";
  settings["version"] = "";
  EXPECT_EQ(svc->CheckConfig().status, 1);
}

// One call with "/" made the whole disk servable to the page; a relative folder was called fine.
TEST_F(Desktop, TheDataAndBackupFoldersMustBeFoldersOfTheUsers) {
  fs::create_directories(root / "data");
  std::ofstream(root / "file") << "x";
  std::string file = (root / "file").string();
  for (std::string bad : std::vector<std::string>{"/", "//", "/tmp/..", "/.", "relative", "./data", file}) {
    auto r = svc->SetConfig(bad);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.error, kDataFolderInvalidText) << bad;
    EXPECT_EQ(settings["dataDir"], root.string()) << bad << " was stored";
    auto b = svc->SettingBackupPath(bad);
    EXPECT_EQ(b.status, 1) << bad;
    EXPECT_EQ(settings.count("backupPath"), 0u) << bad << " was stored";
    settings["dataDir"] = bad;  // stored by hand or by an older version
    EXPECT_EQ(svc->CheckConfig().status, 1) << bad;
    settings["dataDir"] = root.string();
  }
  for (std::string good : {(root / "data").string(), (root / "new" / "folder").string()}) {
    EXPECT_EQ(svc->SetConfig(good).status, 0) << good;
    EXPECT_EQ(svc->CheckConfig().status, 0) << good;
  }
  // The message is the translated one, in both languages.
  ASSERT_TRUE(app::SetUiLanguage("en-US"));
  std::string english = svc->SetConfig("/").data.get<std::string>();
  EXPECT_NE(english.find("absolute path"), std::string::npos) << english;
  ASSERT_TRUE(app::SetUiLanguage("zh-CN"));
  std::string chinese = svc->SetConfig("relative").data.get<std::string>();
  EXPECT_NE(chinese.find("数据目录"), std::string::npos) << chinese;
  EXPECT_NE(svc->SettingBackupPath("/").data.get<std::string>().find("备份目录"), std::string::npos);
  ASSERT_TRUE(app::SetUiLanguage("en-US"));
}

TEST_F(Desktop, CancelledDialogs) {
  chosen.reset();
  auto save = svc->SaveFile("log.txt");
  EXPECT_EQ(save.status, 0);
  EXPECT_EQ(save.data, "");
  EXPECT_EQ(lastDialog.title, "T:dialog_save_file");
  auto dir = svc->OpenDirectoryDialog();
  EXPECT_EQ(dir.data, "");
  EXPECT_EQ(lastDialog.title, "T:dialog_select_dir");
  auto file = svc->OpenFileDialog("*.json");
  EXPECT_EQ(file.status, 0);
  EXPECT_TRUE(file.data.is_null());
  ASSERT_EQ(lastDialog.filters.size(), 1u);
  EXPECT_EQ(lastDialog.filters[0].pattern, "*.json");
  auto many = svc->OpenMultipleFilesDialog({});
  EXPECT_TRUE(many.data.is_null());
  chosen = "/p/q.ipa";
  EXPECT_EQ(svc->OpenFileDialog("").data, "/p/q.ipa");
  EXPECT_TRUE(lastDialog.filters.empty());
  EXPECT_EQ(svc->OpenMultipleFilesDialog({"unused"}).data, (nlohmann::ordered_json{"/p/q.ipa", "/p/q.ipa"}));
}

TEST_F(Desktop, OpenFileExplorer) {
  svc->OpenFileExplorer("screenshot");  // no device: nothing
  svc->OpenFileExplorer("relative/dir");  // refused
  svc->OpenFileExplorer("");
  EXPECT_TRUE(revealed.empty());
  device = true;
  svc->OpenFileExplorer("screenshot");
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], fs::canonical(root / "shots" / "UDID1").string());
  svc->OpenFileExplorer(root.string());
  EXPECT_EQ(revealed.size(), 2u);
  EXPECT_TRUE(emitted.empty());
}

TEST_F(Desktop, AFolderTheFileManagerCannotShowIsToldToThePage) {
  revealResult = fail("xdg-open: exit status 3");
  fs::create_directories(root / "out");
  std::ofstream(root / "out" / "export.csv") << "a\n";
  svc->OpenFileExplorer((root / "out" / "export.csv").string());
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, platform::kRevealFailedEvent);
  EXPECT_EQ(emitted[0].second["path"], fs::canonical(root / "out").string()) << "the folder, to copy";
}

TEST_F(Desktop, WriteClipboard) {
  EXPECT_EQ(svc->WriteClipboard("copied").status, 0);
  EXPECT_EQ(clipboard, "copied");
}

// The multiplexer client's error: one attempt per daemon address, each with its connect errno.
Error muxError(std::vector<int> errnos) {
  UsbmuxError payload;
  for (int e : errnos) payload.attempts.push_back({"unix:///x", wrap("dial unix /x", sysError("connect", e))});
  return Error::withPayload("usbmux: cannot reach the USB multiplexer daemon", payload);
}

TEST_F(Desktop, DaemonCheck) {
  struct Case {
    const char* what;
    Status listed;
    bool missing;
  } cases[] = {
      {"answered", ok(), false},
      {"refused", fail(wrap("dial unix /var/run/usbmuxd", sysError("connect", ECONNREFUSED))), true},
      {"no socket file", fail(wrap("dial unix /var/run/usbmuxd", sysError("connect", ENOENT))), true},
      {"not a socket", fail(wrap("dial unix /var/run/usbmuxd", sysError("connect", ENOTSOCK))), true},
      {"access denied", fail(wrap("dial unix /var/run/usbmuxd", sysError("connect", EACCES))), true},
      {"other errno", fail(wrap("dial unix /var/run/usbmuxd", sysError("connect", EPERM))), false},
      {"text only", fail(Error("dial unix /x: connect: connection refused")), true},
      {"other failure", fail(Error("lockdown: invalid pair record")), false},
      {"one daemon address missing", fail(muxError({ENOTSOCK, ETIMEDOUT})), true},
      {"no address missing", fail(muxError({ETIMEDOUT, EPERM})), false},
  };
  for (auto& c : cases) {
    listResult = c.listed;
    EXPECT_EQ(svc->checkDeviceDaemon(), !c.missing) << c.what;
    auto r = svc->CheckDirve();
    EXPECT_EQ(r.status, c.missing ? 1 : 0) << c.what;
    EXPECT_TRUE(c.missing || r.data.is_null()) << c.what;
  }
}

TEST_F(Desktop, GetDropFileWithoutTheMonitorFails) {
  auto r = svc->GetDropFile("/x.json", {});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace tovrax::shell
