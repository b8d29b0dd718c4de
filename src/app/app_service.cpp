#include "app/app_service.h"

#include "app/catalogue.h"
#include "app/remote_client.h"
#include "app/usage.h"

namespace tovrax::app {

VersionInfo AppService::buildVersionInfo() {
  VersionInfo v;
  auto info = d_.updateInfo ? d_.updateInfo() : UpdateInfoResult{};
  if (!info.loaded) return v;
  const RemoteConfig& c = info.config;
  v.latest = c.latest;
  v.min = c.min;
  v.url = c.url;
  v.notes = c.notes;
  v.notesEn = c.notesEn;
  v.pkgUrl = updatePackageOf(c).first;
  v.canSelfUpdate = d_.updater && d_.updater->canSelfUpdate(c);
  v.forceUpdate = !c.min.empty() && compareVersions(kAppBuildNumberText, c.min) < 0;
  v.needUpdate = !c.latest.empty() && compareVersions(kAppBuildNumberText, c.latest) < 0;
  v.stale = info.stale;
  v.loaded = true;
  return v;
}

ResultEnvelope AppService::GetVersionInfo() {
  if (d_.waitFirstRefresh) d_.waitFirstRefresh(kFirstRefreshWait);
  return success(json::encode(buildVersionInfo()));
}

ResultEnvelope AppService::CheckUpdate() {
  bool online = d_.refreshNow && d_.refreshNow();
  VersionInfo v = buildVersionInfo();
  v.online = online;
  return success(json::encode(v));
}

ResultEnvelope AppService::GetEndpoints() { return success(Json{{"siteUrl", d_.siteUrl ? d_.siteUrl() : std::string()}}); }

ResultEnvelope AppService::LogEvent(std::string category, Json action) {
  // The page sends a text, none, or a list of texts (the services a monitor started): a list is
  // kept joined, so its details reach the event's name like a text's; anything else is refused
  // rather than dropped without a word.
  std::string a;
  if (action.is_string()) {
    a = action.get<std::string>();
  } else if (action.is_array()) {
    for (const auto& item : action) {
      if (!item.is_string()) return TranslateError(Error(std::string(kUsageActionInvalid)));
      if (!a.empty()) a += '-';
      a += item.get<std::string>();
    }
  } else if (!action.is_null()) {
    return TranslateError(Error(std::string(kUsageActionInvalid)));
  }
  if (d_.logEvent) d_.logEvent(category, a);
  return success();
}

ResultEnvelope AppService::SetLanguage(std::string language) {
  std::lock_guard lock(languageMu_);
  if (auto st = SetUiLanguage(language); !st) return TranslateError(st.error());
  if (d_.setWindowTitle) d_.setWindowTitle(Localize("application_title"));
  return success();
}

ResultEnvelope AppService::StartUpdate() {
  if (!d_.updater) return TranslateError(Error(std::string(kUpdateUnavailable)));
  return d_.updater->StartUpdate();
}

AppServiceDeps processAppServiceDeps(std::function<bool(const std::string&)> setWindowTitle) {
  AppServiceDeps d;
  d.updateInfo = [] { return remoteState().UpdateInfo(); };
  d.refreshNow = [] { return remoteState().RefreshNow(); };
  d.waitFirstRefresh = [](std::chrono::milliseconds w) { return remoteState().waitFirstRefresh(w); };
  d.logEvent = [](std::string_view c, std::string_view a) { logEvent(c, a); };
  d.updater = &processUpdater();
  // No website is built in: the site is the one of the remote service, as its update packages are.
  d.siteUrl = [] { return servicePackagePrefix(defaultBackendClient().baseURL()); };
  d.setWindowTitle = std::move(setWindowTitle);
  return d;
}

}  // namespace tovrax::app
