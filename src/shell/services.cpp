#include "shell/services.h"

#include "app/app_service.h"
#include "backup/service.h"
#include "extractors/wechat/reader.h"
#include "extractors/whatsapp/reader.h"
#include "monitor/monitor_service.h"
#include "shell/desktop_service.h"
#include "workbench/device_file_service.h"
#include "workbench/app_service.h"
#include "workbench/console_service.h"
#include "workbench/device_profile.h"
#include "workbench/device_service.h"
#include "workbench/device_system.h"
#include "workbench/screenshot_folder.h"
#include "powerlog/service.h"
#include "extractors/messages.h"
#include "readers/service.h"
#include "readers/health/health.h"
#include "dispatch/health_daily.h"
#include "dispatch/dispatch.h"
#include "dispatch/chat_exports.h"
#include "readers/apps/homescreen.h"
#include "readers/photos/photos.h"
#include "extractors/notes.h"

namespace tovrax::shell {

using backup::BackupService;
using extractors::wechat::WeChatReader;
using extractors::whatsapp::WhatsAppReader;
using workbench::DeviceService;
using workbench::DeviceFileService;
using workbench::DeviceProfileService;
using workbench::DeviceSystemService;
using workbench::ScreenshotFolderService;
using powerlog::PowerLogService;
using workbench::ConsoleService;
using workbench::DeviceAppService;
using extractors::MessagesReader;
using readers::SystemDataReaders;
using readers::health::HealthReader;
using dispatch::HealthExport;
using dispatch::BackupDataDispatch;
using dispatch::ChatExportService;
using readers::photos::PhotoReader;
using readers::apps::HomeScreenReader;
using extractors::NotesReader;

namespace {

// A class bound under another service (see BoundClasses).
template <class T>
T& instance(ServiceInstances& s) {
  if (T* registered = s.classes.find<T>()) return *registered;
  static T standIn;
  return standIn;
}
template <>
DesktopService& instance<DesktopService>(ServiceInstances& s) {
  return *s.desktop;
}
template <>
AppService& instance<AppService>(ServiceInstances& s) {
  return *s.appService;
}
template <>
DeviceService& instance<DeviceService>(ServiceInstances& s) {
  // Tables built without a device service (tests of other services) still bind to a real object.
  static DeviceService standIn;
  return s.device ? *s.device : standIn;
}

template <>
DeviceFileService& instance<DeviceFileService>(ServiceInstances&) {
  // It keeps nothing between calls: one object serves every table.
  static DeviceFileService files;
  return files;
}

template <>
PowerLogService& instance<PowerLogService>(ServiceInstances& s) {
  static PowerLogService standIn;
  return s.powerLog ? *s.powerLog : standIn;
}
template <>
MonitorService& instance<MonitorService>(ServiceInstances& s) {
  static MonitorService standIn;
  return s.monitor ? *s.monitor : standIn;
}

Handler pendingHandler(std::string method) {
  return [method = std::move(method)](const Json&) -> Result<Json> {
    return app::pendingFailure(method).toJson();
  };
}

}  // namespace

std::vector<ServiceTable> serviceTables(ServiceInstances& s) {
  std::vector<ServiceTable> tables;
#define SERVICE(cls, pageObject) tables.push_back(ServiceTable{#cls, #pageObject, {}, 0});
#define METHOD(cls, method) \
  tables.back().methods.push_back(                                                                      \
      {#method, bindMethod(instance<cls>(s), &cls::method, #cls "." #method), methodArity(&cls::method)});
#define PENDING(method) \
  tables.back().methods.push_back({#method, pendingHandler(tables.back().name + "." #method)});
#define RESERVED(count) tables.back().reserved = count;
#include "shell/bound_services.inc"
#undef SERVICE
#undef METHOD
#undef PENDING
#undef RESERVED
  return tables;
}

}  // namespace tovrax::shell
