// The bound service instances and their method tables in bind order (bound_services.inc).
#pragma once

#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/envelope.h"
#include "shell/methods.h"

namespace tovrax::app {
// The bridge's JSON form of an envelope: "Status", "Data", "Error" in this order.
inline tovrax::shell::Json toBridgeJson(const ResultEnvelope& e) { return e.toJson(); }
}  // namespace tovrax::app

namespace tovrax::app {
class AppService;
}  // namespace tovrax::app

namespace tovrax::shell {

class DesktopService;
using app::AppService;
}  // namespace tovrax::shell
namespace tovrax::workbench {
class DeviceService;
}  // namespace tovrax::workbench
namespace tovrax::powerlog {
class PowerLogService;
}  // namespace tovrax::powerlog
namespace tovrax::monitor {
class MonitorService;
}  // namespace tovrax::monitor
namespace tovrax::shell {
using monitor::MonitorService;

// Classes that bind methods under a service they are not: the readers and extractors of a backup's
// extracted tree bind under BackupService as METHOD(ReaderClass, ReadUnbackX) lines, so their ids
// stay those of the service. main registers the instances that hold state; a class without one
// binds to a default-constructed instance kept for the process. Binding one: include its header
// in services.cpp and turn its PENDING lines into METHOD lines.
class BoundClasses {
 public:
  template <class T>
  void add(T* instance) {
    byType_[std::type_index(typeid(T))] = instance;
  }
  template <class T>
  T* find() const {
    auto it = byType_.find(std::type_index(typeid(T)));
    return it == byType_.end() ? nullptr : static_cast<T*>(it->second);
  }

 private:
  std::unordered_map<std::type_index, void*> byType_;
};

// The instances the tables bind to; main makes them and keeps them for the process.
//
// Binding a service once it is built: add its instance here, give it an `instance<T>`
// specialisation in services.cpp, turn its PENDING(Name) lines in bound_services.inc into
// METHOD(Class, Name), and make the instance in main.cpp. Its methods keep their ids.
struct ServiceInstances {
  DesktopService* desktop = nullptr;
  workbench::DeviceService* device = nullptr;
  AppService* appService = nullptr;
  powerlog::PowerLogService* powerLog = nullptr;
  MonitorService* monitor = nullptr;
  BoundClasses classes;
};

// The twelve tables, with every built method bound to its instance.
std::vector<ServiceTable> serviceTables(ServiceInstances& s);

}  // namespace tovrax::shell
