#include "workbench/device_file_service.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "device/manager.h"
#include "dtx/device_info.h"
#include "workbench/file_area.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(60);

app::ResultEnvelope failed(std::string_view what, const Error& err) {
  log::error(std::string(what), {{"error", err}});
  return app::TranslateError(err);
}

// A list for the page: null when empty, as the device answers an empty folder.
nlohmann::ordered_json entriesJson(const std::vector<AfcFileInfo>& entries) {
  if (entries.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(json::encode(e));
  return out;
}

Bytes pathBytes(std::string_view path, bool nul) {
  Bytes b(path.begin(), path.end());
  if (nul) b.push_back(0);
  return b;
}

// The device's file service of the selected device, or the envelope that answers the failure.
struct Opened {
  DeviceHandle handle;
  std::unique_ptr<AfcClient> client;
};
Result<Opened> openFiles(const Context& ctx) {
  Opened o;
  o.handle = TRY(currentDevice(ctx));
  o.client = TRY(newAfcClient(ctx, o.handle));
  return o;
}

// The common frame of the file methods: a selected device (else its failure, without a log
// line), then the device's file service for `body`, within 60 s unless `deadline` is false.
template <class Body>
app::ResultEnvelope withFileService(bool deadline, Body&& body) {
  if (auto r = requireSelectedDevice(); !r) return app::TranslateError(r.error());
  Context ctx = deadline ? Context::background().withTimeout(kCallTimeout) : Context::background();
  CancelOnExit cancel{ctx};
  auto o = openFiles(ctx);
  if (!o) return failed("device files: open file service", o.error());
  return body(*o->client);
}

}  // namespace

Result<std::string> deviceBaseName(std::string_view devicePath) {
  std::string_view p = devicePath;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  std::string_view base = (slash == std::string_view::npos || p == "/") ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base == "/")
    return fail(Error("no file name in device path \"" + std::string(devicePath) + "\"", errNoEntryName));
  return std::string(base);
}

app::ResultEnvelope DeviceFileService::ListDirAfc(std::string path) {
  std::string p = normalizeDevicePath(path);
  log::info("device files: list", {{"path", p}});
  return withFileService(true, [&](AfcClient& client) {
    auto entries = client.ListFilesDetail(p, "*");
    if (!entries) return failed("device files: list", entries.error());
    return app::success(entriesJson(*entries));
  });
}

app::ResultEnvelope DeviceFileService::ListDir(std::string path) {
  if (auto r = requireSelectedDevice(); !r) return app::TranslateError(r.error());
  std::string p = normalizeAbsoluteDevicePath(path);
  log::info("device files: list system path", {{"path", p}});
  Context ctx = Context::background().withTimeout(kCallTimeout);
  CancelOnExit cancel{ctx};
  auto handle = currentDevice(ctx);
  if (!handle) return failed("device files: device", handle.error());
  auto dev = connectDeveloperServices(ctx, *handle);
  if (!dev) return failed("device files: developer tools", dev.error());
  struct Close {
    Closer& c;
    ~Close() {
      if (c) c();
    }
  } close{dev->close};
  auto info = dtx::openDeviceInfoService(*dev->conn);
  if (!info) return failed("device files: device information", info.error());
  auto names = (*info)->DirectoryListingForPath(p);
  if (!names) return failed("device files: list system path", names.error());
  if (names->empty()) return app::success();
  return app::success(nlohmann::ordered_json(*names));
}

app::ResultEnvelope DeviceFileService::MakeDir(std::string path) {
  std::string p = normalizeDevicePath(path);
  log::info("device files: make folder", {{"path", p}});
  return withFileService(true, [&](AfcClient& client) {
    if (auto r = client.afcRoundTrip(afc::kOpMakeDir, pathBytes(p, true), {}); !r)
      return failed("device files: make folder", r.error());
    return app::success();
  });
}

app::ResultEnvelope DeviceFileService::Remove(std::vector<std::string> paths) {
  if (auto r = requireSelectedDevice(); !r) return app::TranslateError(r.error());
  if (paths.empty()) return app::TranslateError();
  log::info("device files: remove", {{"count", int64_t(paths.size())}});
  return withFileService(true, [&](AfcClient& client) {
    std::optional<Error> first;
    for (const std::string& path : paths) {
      std::string p = path.starts_with("./") ? path : "./" + path;
      log::info("device files: remove path", {{"path", p}});
      if (auto r = client.afcRoundTrip(afc::kOpRemovePathAndContents, pathBytes(p, false), {}); !r) {
        log::error("device files: remove path", {{"path", p}, {"error", r.error()}});
        if (!first) first = r.error();
      }
    }
    if (first) return app::TranslateError(*first);
    return app::success();
  });
}

app::ResultEnvelope DeviceFileService::RemoveEmptyDir(std::string path) {
  std::string p = normalizeDevicePath(path);
  log::info("device files: remove empty folders", {{"path", p}});
  return withFileService(true, [&](AfcClient& client) {
    auto entries = client.ListFilesDetail(p, "*");
    if (!entries) return failed("device files: list", entries.error());
    std::string parent = p;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    for (const AfcFileInfo& e : *entries) {
      if (!e.IsDir()) continue;
      std::string sub = parent + "/" + e.Name;
      auto inside = client.ListFilesDetail(sub, "*");
      if (!inside) return failed("device files: list", inside.error());
      if (!inside->empty()) continue;
      if (auto r = client.afcRoundTrip(afc::kOpRemovePathAndContents, pathBytes(sub, false), {}); !r)
        return failed("device files: remove empty folder", r.error());
    }
    return app::success();
  });
}

app::ResultEnvelope DeviceFileService::FileToPC(std::vector<std::string> devicePaths, std::string localDir) {
  log::info("device files: copy to computer", {{"count", int64_t(devicePaths.size())}, {"folder", localDir}});
  return withFileService(false, [&](AfcClient& client) {
    if (localDir.empty()) return failed("device files: copy to computer", Error("no local folder chosen"));
    for (const std::string& devicePath : devicePaths) {
      auto base = deviceBaseName(devicePath);
      if (!base) return failed("device files: copy to computer", base.error());
      auto local = containedPath(localDir, *base);
      if (!local) return failed("device files: copy to computer", local.error());
      if (auto r = client.Pull(devicePath, local->string()); !r)
        return failed("device files: copy to computer", r.error());
    }
    return app::success();
  });
}

app::ResultEnvelope DeviceFileService::FileToMobile(std::string deviceFolder, std::vector<std::string> localPaths) {
  std::string folder = normalizeDevicePath(deviceFolder);
  log::info("device files: copy to device", {{"count", int64_t(localPaths.size())}, {"folder", folder}});
  return withFileService(false, [&](AfcClient& client) {
    for (const std::string& local : localPaths) {
      struct stat st;
      if (local.empty() || ::stat(local.c_str(), &st) != 0) return app::TranslateError();
      // A folder arrives as a folder of its own name; its contents are not spread into the target.
      std::string target = folder;
      if (S_ISDIR(st.st_mode)) {
        std::filesystem::path clean = std::filesystem::path(local).lexically_normal();
        std::string name = clean.has_filename() ? clean.filename().string() : clean.parent_path().filename().string();
        if (name.empty() || name == "." || name == "..")
          return failed("device files: copy to device", Error("no folder name in \"" + local + "\""));
        while (target.size() > 1 && target.back() == '/') target.pop_back();
        target += "/" + name;
      }
      if (auto r = client.Push(local, target); !r) return failed("device files: copy to device", r.error());
    }
    return app::success();
  });
}

}  // namespace tovrax::workbench
