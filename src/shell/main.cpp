// The program: builds the static tables, the bound services and the window, then hands over to
// the process entry, which opens the log and the settings and runs the window.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "app/entry.h"
#include "app/settings.h"
#include "device/usbmux.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/reveal.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/browser_transport.h"
#include "shell/desktop_service.h"
#include "shell/services.h"
#include "shell/window.h"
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

shell::DesktopDeps desktopDeps() {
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
  d.listDevices = listDevices;
  d.unixSeconds = [] { return int64_t(std::time(nullptr)); };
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
  shell::DesktopService desktop(desktopDeps());
  shell::ServiceInstances instances{&desktop};
  shell::MethodRegistry registry(shell::serviceTables(instances));
  shell::ShellLogger logger;
  shell::Bridge bridge(registry, logger);
  shell::FileAccessPolicy policy([] { return app::dataDir(); });
  // App icons are served from the icon cache once it exists; until then every request passes on.
  shell::AssetServer assets(shell::embeddedUi(), nullptr, policy);
  shell::ProgramWindow window(bridge, logger, assets, policy);

  std::unique_ptr<shell::BrowserTransport> browser;
  if (const char* urlFile = std::getenv(shell::kBrowserUrlFileEnv); urlFile && *urlFile) {
    browser = std::make_unique<shell::BrowserTransport>(assets, urlFile);
    window.setBrowserTransport(browser.get());
  }

  app::AppParts parts;
  parts.deviceDaemonReachable = [&desktop] { return desktop.checkDeviceDaemon(); };
  int status = app::runMain(argc, argv, window, parts);
  // A call may still wait on something that ended with the window (a dialog): give the others a
  // moment, then leave without tearing down what they use.
  if (!bridge.waitIdleFor(std::chrono::seconds(3))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
