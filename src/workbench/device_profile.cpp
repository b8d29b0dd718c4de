#include "workbench/device_profile.h"

#include <sys/stat.h>

#include <cstdlib>

#include "app/remote_client.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/log.h"
#include "dtx/process_control.h"
#include "net/http.h"
#include "services/profiles.h"
#include "tables/device.h"
#include "workbench/device_tools_protocol.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"

namespace tovrax::workbench {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(60);

app::ResultEnvelope logged(std::string_view what, const Error& e) {
  log::error(what, {{"error", e}});
  return app::TranslateError(e);
}

}  // namespace

std::string profileDownloadBase() {
  if (const char* e = std::getenv(kProfileDownloadEnv); e && *e) return e;
  return app::settings().getString(kProfileDownloadSetting);
}

std::string buildProfileDownloadUrl(std::string_view base, std::string_view tableValue) {
  std::string url(base);
  url += url.find('?') == std::string::npos ? "?path=" : "&path=";
  url += net::formEncode(tableValue);
  return url;
}

Result<Bytes> downloadProfile(const Context& ctx, const std::string& address, const std::string& caFile) {
  TRY(app::checkServiceAddress(address));
  net::Options o;
  o.caFile = caFile;
  // One byte over the cap shows that the body is too large; a failure's body is cut there too.
  o.maxBody = kMaxProfileDownloadBytes + 1;
  o.truncateBody = true;
  net::Request r;
  r.url = address;
  auto got = net::fetch(ctx, o, r);
  if (!got) return fail(wrap("download profile " + net::redactUrl(address), std::move(got).error()));
  if (got->status() != 200) {
    size_t n = std::min(got->body.size(), kDownloadErrorExcerpt);
    return fail("download profile: status " + std::to_string(got->status()) + ": " +
                std::string(got->body.begin(), got->body.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  if (got->body.size() > kMaxProfileDownloadBytes)
    return fail(Error(std::string(errProfileFileTooLarge.text) + ": the download is larger than " +
                          std::to_string(kMaxProfileDownloadBytes) + " bytes",
                      errProfileFileTooLarge));
  return std::move(got->body);
}

app::ResultEnvelope DeviceProfileService::GetProFileList() {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  log::info("profiles: list");
  auto h = currentDevice(ctx);
  if (!h) return logged("profiles: no device", h.error());
  auto client = newProfileServiceClient(ctx, *h);
  if (!client) return logged("profiles: cannot open the profile service", client.error());
  auto list = (*client)->List();
  (void)(*client)->Close();
  if (!list) return logged("profiles: list failed", list.error());
  Json data = json::encode(*list);
  if (data.is_null()) data = Json::array();
  return app::success(std::move(data));
}

app::ResultEnvelope DeviceProfileService::InstallProFile(std::string path) {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  // The service's framing carries at most 16 MiB: a larger file is refused before it is read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error e = sysError("profile file " + path, errno);
    log::error("profiles: cannot read the profile file", {{"path", path}, {"error", e}});
    return app::TranslateError(e);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxProfileFileBytes)
    return app::TranslateError(
        Error(std::string(errProfileFileTooLarge.text) + ": " + path + " is larger than 16 MiB", errProfileFileTooLarge));
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  auto h = currentDevice(ctx);
  if (!h) return logged("profiles: no device", h.error());
  auto client = newProfileServiceClient(ctx, *h);
  if (!client) {
    log::error("profiles: cannot open the profile service for an install", {{"error", client.error()}});
    return app::TranslateError(client.error());
  }
  auto bytes = readFile(path, kMaxProfileFileBytes);
  if (!bytes) {
    (void)(*client)->Close();
    log::error("profiles: cannot read the profile file", {{"path", path}, {"error", bytes.error()}});
    return app::TranslateError(bytes.error());
  }
  auto done = (*client)->Install(*bytes);
  (void)(*client)->Close();
  if (!done) return logged("profiles: install failed", done.error());
  return app::success();
}

app::ResultEnvelope DeviceProfileService::RemoveProFile(std::vector<std::string> identifiers) {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  log::info("profiles: remove", {{"count", static_cast<int64_t>(identifiers.size())}});
  auto h = currentDevice(ctx);
  if (!h) return logged("profiles: no device", h.error());
  auto client = newProfileServiceClient(ctx, *h);
  if (!client) return logged("profiles: cannot open the profile service", client.error());
  std::vector<std::string> failed;
  for (const auto& id : identifiers) {
    if (auto st = (*client)->Remove(id); !st) {
      log::error("profiles: remove failed", {{"id", id}, {"error", st.error()}});
      failed.push_back(id);
    }
  }
  (void)(*client)->Close();
  if (failed.empty()) return app::success();
  std::string list;
  for (const auto& id : failed) list += (list.empty() ? "" : ", ") + id;
  return app::TranslateError(Error(std::string(errProfileRemoveFailed.text) + ": " + std::to_string(failed.size()) +
                                       " not removed: " + list,
                                   errProfileRemoveFailed));
}

app::ResultEnvelope DeviceProfileService::CheckProFile(std::string displayName) {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  auto h = currentDevice(ctx);
  if (!h) return app::TranslateError(h.error());
  auto client = newProfileServiceClient(ctx, *h);
  if (!client) return app::TranslateError(client.error());
  auto list = (*client)->List();
  (void)(*client)->Close();
  if (list)
    for (const auto& p : *list)
      if (p.PayloadDisplayName == displayName) return app::success();
  return app::TranslateError(Error(errProfileMissing));
}

app::ResultEnvelope DeviceProfileService::InstallProfile(std::string name) {
  if (auto st = requireSelectedDevice(); !st) return app::TranslateError(st.error());
  Context ctx = Context::background().withTimeout(kCallLimit);
  CancelOnExit cancel{ctx};
  auto h = currentDevice(ctx);
  if (!h) return app::TranslateError(h.error());
  const auto& table = tables::profileInstallTable();
  auto entry = table.find(name);
  if (entry == table.end())
    return app::TranslateError(Error(std::string(errProfileUnknown.text) + ": \"" + name + "\"", errProfileUnknown));
  std::string base = profileDownloadBase();
  if (base.empty()) return app::TranslateError(Error(errProfileDownloadNotSet));
  auto client = newProfileServiceClient(ctx, *h);
  if (!client) return app::TranslateError(client.error());
  auto body = downloadProfile(ctx, buildProfileDownloadUrl(base, entry->second), caFile);
  if (!body) {
    (void)(*client)->Close();
    log::error("profiles: download failed", {{"name", name}, {"error", body.error()}});
    return app::TranslateError(body.error());
  }
  auto done = (*client)->Install(*body);
  (void)(*client)->Close();
  if (!done) return app::TranslateError(done.error());
  // Opening Settings is a courtesy: the profile is installed whatever happens here.
  auto dev = connectDeveloperServices(ctx, *h);
  if (!dev) return app::success();
  if (auto pc = dtx::openProcessControl(*dev->conn); pc) (void)(*pc)->LaunchApp(std::string(device_tools::kSettingsAppBundleId));
  dev->close();
  return app::success();
}

}  // namespace tovrax::workbench
