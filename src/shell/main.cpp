// The program: builds the static tables, the bound services and the window, then hands over to
// the process entry, which opens the log and the settings and runs the window.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "app/app_service.h"
#include "app/catalogue.h"
#include "app/datadirs.h"
#include "app/entry.h"
#include "app/remote_client.h"
#include "app/settings.h"
#include "app/updater.h"
#include "app/usage.h"
#include "device/usbmux.h"
#include "dispatch/dispatch.h"
#include "extractors/voice/silk_worker.h"
#include "extractors/voice/voice.h"
#include "backup/leftovers.h"
#include "backup/service.h"
#include "monitor/dropped.h"
#include "monitor/final_processes.h"
#include "monitor/listeners.h"
#include "monitor/monitor_service.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/reveal.h"
#include "powerlog/service.h"
#include "readers/system.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/browser_transport.h"
#include "shell/desktop_service.h"
#include "shell/monitor_drop.h"
#include "shell/services.h"
#include "shell/window.h"
#include "workbench/app_service.h"
#include "workbench/console_service.h"
#include "workbench/device_service.h"
#include "readers/apps/homescreen.h"
#include "workbench/icon_cache.h"
#include "workspace/session.h"
#if __has_include("tables/tables.h")
#include "tables/tables.h"
#define TOVRAX_HAVE_TABLES 1
#endif

using namespace tovrax;

namespace {

std::filesystem::path executableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::filesystem::current_path();
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path();
}

// Lists the attached devices through the multiplexer daemon (at its default address or the
// environment's override); the error tells whether the daemon answers.
Status listDevices() {
  auto stream = DialUsbmux("");
  if (!stream) return fail(stream.error());
  UsbmuxConn conn(std::move(*stream));
  auto listed = conn.ListDevices();
  conn.Close();
  if (!listed) return fail(listed.error());
  return ok();
}

shell::DesktopDeps desktopDeps(shell::FileAccessPolicy& policy) {
  shell::DesktopDeps d;
  d.setting = [](const std::string& key) { return app::settings().getString(key); };
  d.setSetting = [](const std::string& key, const std::string& value) -> Status {
    app::settings().set(key, value);
    return app::settings().writeConfig();
  };
  d.dataDirKey = std::string(app::kDataDirKey);
  d.backupPathKey = std::string(app::kBackupPathKey);
  d.defaultDataDir = [] { return app::defaultDataDir(); };
  d.currentDeviceScreenshotDir = [] { return app::currentDeviceScreenshotDir(); };
  d.localize = [](const std::string& id) { return app::Localize(id); };
  d.saveDialog = platform::saveFileDialog;
  d.openDialog = platform::openFileDialog;
  d.directoryDialog = platform::openDirectoryDialog;
  d.multipleDialog = platform::openMultipleFilesDialog;
  d.writeClipboard = platform::writeClipboard;
  d.reveal = platform::revealInFileManager;
  d.emit = [](std::string_view event, const Json& value) {
    if (auto* ctx = app::appContext()) ctx->emit(event, value);
  };
  d.listDevices = listDevices;
  d.unixSeconds = [] { return int64_t(std::time(nullptr)); };
  // The page may then load the view copy and, for a file it was allowed to see, its screenshots.
  d.openDroppedRecording = [&policy](const std::string& path, const std::vector<int64_t>& pids) -> Result<Json> {
    std::vector<Json> index;
    auto view = monitor::openDroppedRecording(path, pids, &index);
    if (view) shell::grantDroppedScreenshots(policy, path, index);
    return view;
  };
  return d;
}

monitor::MonitorDeps monitorDeps() {
  monitor::MonitorDeps d;
  d.emit = [](std::string_view event, const Json& value) {
    if (auto* ctx = app::appContext()) ctx->emit(event, value);
  };
  d.finalProcessList = monitor::readFinalProcessList;
  d.runners = monitor::deviceListenerRunners();
  return d;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TOVRAX_HAVE_TABLES
  if (auto st = tables::initAll(executableDir() / "resources"); !st) {
    std::fprintf(stderr, "tovrax: cannot build the lookup tables: %s\n", st.error().text().c_str());
    return app::kExitStartFailed;
  }
#endif
  // The page shows what lies in the data folder and the backup folder (which may be elsewhere).
  shell::FileAccessPolicy policy([] { return app::dataDir(); }, [] { return app::backupRootDir(); });
  shell::DesktopService desktop(desktopDeps(policy));
  monitor::MonitorService monitorService(monitorDeps());
  workbench::DeviceService device;
  app::setSelectedDeviceProvider([]() -> std::optional<std::string> {
    auto h = workbench::selectedDevice();
    if (!h) return std::nullopt;
    return h->UDID;
  });
  shell::ProgramWindow* windowRef = nullptr;
  app::AppService appService(app::processAppServiceDeps([&windowRef](const std::string& title) {
    if (!app::appContext() || !windowRef) return false;
    windowRef->setTitle(title);
    return true;
  }));
  workbench::ConsoleService console;
  workbench::DeviceAppService deviceApp;
  shell::ServiceInstances instances{&desktop, &device, &appService};
  powerlog::PowerLogService powerLog;
  instances.powerLog = &powerLog;
  instances.monitor = &monitorService;
  instances.classes.add(&console);
  instances.classes.add(&deviceApp);
  backup::BackupService backupService;
  instances.classes.add(&backupService);
  // The home-screen reader names apps from the service's installed-app map.
  readers::apps::HomeScreenReader homeScreen([&backupService] { return backupService.appNames().first; });
  instances.classes.add(&homeScreen);
  dispatch::BackupDataDispatch dataDispatch(&homeScreen, &backupService);
  instances.classes.add(&dataDispatch);
  // The permissions reader names apps from the backup service's cached map, else the device's.
  readers::setInstalledAppNamesProvider([&backupService] {
    auto names = backupService.appNames().first;
    return names.empty() ? backup::BackupService::loadInstalledAppNames().first : names;
  });
  shell::MethodRegistry registry(shell::serviceTables(instances));
  shell::ShellLogger logger;
  shell::Bridge bridge(registry, logger);
  // App icons are served from the icon cache; every other path passes on.
  shell::AssetServer assets(
      shell::embeddedUi(),
      [](const std::string& path) -> std::optional<shell::AssetResponse> {
        auto r = workbench::iconFileResponse(path);
        if (!r) return std::nullopt;
        return shell::AssetResponse{r->status, r->contentType, std::move(r->body)};
      },
      policy);
  shell::ProgramWindow window(bridge, logger, assets, policy);
  windowRef = &window;
  app::setUpdaterQuit([&window] { (void)window.runtimeOp("Quit", shell::Json::array()); });

  std::unique_ptr<shell::BrowserTransport> browser;
  if (const char* urlFile = std::getenv(shell::kBrowserUrlFileEnv); urlFile && *urlFile) {
    browser = std::make_unique<shell::BrowserTransport>(assets, urlFile);
    window.setBrowserTransport(browser.get());
  }

  extractors::voice::configureSilkWorker({.node = "node", .script = executableDir() / "resources" / "silk" / "worker.mjs"});
  app::AppParts parts;
  parts.deviceDaemonReachable = [&desktop] { return desktop.checkDeviceDaemon(); };
  parts.beforeWindow = [] {
    app::setupServerEndpoint();
    backup::keepPrivateCopiesInScratch();
    return ok();
  };
  // What earlier, crashed or ended runs left of monitor sessions and console logs in the workspace,
  // and of backup work folders, staging copies and decrypted scratch copies.
  parts.startupTasks.emplace_back(std::string(app::kTaskCleanupStaleSessions), [] {
    workspace::cleanupStaleSessions([] { workbench::cleanupConsoleLogs(""); });
    backup::removeBackupLeftovers(app::backupRootDir());
  });
  // Voice conversions live for one run.
  parts.startupTasks.emplace_back(std::string(app::kTaskClearAudioCache), [] { extractors::voice::clearAudioCache(); });
  parts.startupTasks.emplace_back(std::string(app::kTaskDelayedUpdateCleanup),
                                  [] { app::processUpdater().delayedUpdateCleanup(); });
  parts.onShutdown = [&monitorService] {
    monitorService.stopAllMonitors();
    app::ReportRun(app::kNormalExitReason);
  };
  parts.afterWindow = [] {
    workspace::cleanupStaleSessionsEarly(workbench::isConsoleLogFileName);
    backup::removeOwnBackupScratch();
    extractors::voice::stopSharedSilkWorker();
    extractors::voice::clearAudioCache();
  };
  int status = app::runMain(argc, argv, window, parts);
  readers::setInstalledAppNamesProvider(nullptr);
  // A call may still wait on something that ended with the window (a dialog): give the others a
  // moment, then leave without tearing down what they use.
  if (!bridge.waitIdleFor(std::chrono::seconds(3))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
