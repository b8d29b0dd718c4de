// AppService, the bound service through which the page asks about the application itself: the
// running version and the offered update, the website, usage events, the UI language, and the
// update installation.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "app/envelope.h"
#include "app/remote_state.h"
#include "app/updater.h"
#include "base/json.h"
#include "base/record.h"

namespace tovrax::app {

inline constexpr std::chrono::seconds kFirstRefreshWait{3};

struct VersionInfo {
  int64_t currentVersion = kAppBuildNumber;
  std::string latest, min, url, notes, notesEn, pkgUrl;
  bool canSelfUpdate = false, needUpdate = false, forceUpdate = false, stale = false, loaded = false, online = false;
  static constexpr auto fields() {
    return std::tuple{
        rec::field("currentVersion", &VersionInfo::currentVersion), rec::field("latest", &VersionInfo::latest),
        rec::field("min", &VersionInfo::min),                       rec::field("url", &VersionInfo::url),
        rec::field("notes", &VersionInfo::notes),                   rec::field("notesEn", &VersionInfo::notesEn),
        rec::field("pkgUrl", &VersionInfo::pkgUrl),                 rec::field("canSelfUpdate", &VersionInfo::canSelfUpdate),
        rec::field("needUpdate", &VersionInfo::needUpdate),         rec::field("forceUpdate", &VersionInfo::forceUpdate),
        rec::field("stale", &VersionInfo::stale),                   rec::field("loaded", &VersionInfo::loaded),
        rec::field("online", &VersionInfo::online),
    };
  }
};

struct AppServiceDeps {
  std::function<UpdateInfoResult()> updateInfo;
  std::function<bool()> refreshNow;
  std::function<bool(std::chrono::milliseconds)> waitFirstRefresh;
  std::function<void(std::string_view category, std::string_view action)> logEvent;
  Updater* updater = nullptr;
  // The product website: the configured remote service's site, empty while none is configured.
  std::function<std::string()> siteUrl;
  // Sets the window title; false when there is no window yet.
  std::function<bool(const std::string& title)> setWindowTitle;
};

// A usage event whose details are neither a text nor a list of texts (the catalogue's key).
inline constexpr std::string_view kUsageActionInvalid = "usage_event_action_invalid";

class AppService {
 public:
  explicit AppService(AppServiceDeps deps) : d_(std::move(deps)) {}

  ResultEnvelope CheckUpdate();
  ResultEnvelope GetEndpoints();
  ResultEnvelope GetVersionInfo();
  // action: a text, none, or a list of texts (kept joined with "-"); anything else is refused
  // (kUsageActionInvalid).
  ResultEnvelope LogEvent(std::string category, Json action);
  ResultEnvelope SetLanguage(std::string language);
  ResultEnvelope StartUpdate();

  VersionInfo buildVersionInfo();

 private:
  AppServiceDeps d_;
  // One language switch at a time, so the title set last is the one of the language set last.
  std::mutex languageMu_;
};

// The deps of the process's service: the remote state, the run's event log, the updater.
AppServiceDeps processAppServiceDeps(std::function<bool(const std::string&)> setWindowTitle);

}  // namespace tovrax::app
