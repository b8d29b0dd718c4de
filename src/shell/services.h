// The bound service instances and their method tables in bind order (bound_services.inc).
#pragma once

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
};

// The twelve tables, with every built method bound to its instance.
std::vector<ServiceTable> serviceTables(ServiceInstances& s);

}  // namespace tovrax::shell
