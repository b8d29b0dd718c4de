/*
 * Connects to the selected device's developer services, reads its process list, joins it with app
 * data and reduces each entry to a flat row. The reading half gives up with no result at the first
 * step that fails, while the reducing half works on plain JSON and needs no device.
 */
#include "monitor/final_processes.h"

#include "dtx/device_info.h"
#include "workbench/process_apps.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"

namespace tovrax::monitor {

namespace {

std::string textOf(const Json& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<Json> finalProcessRows(const Json& mapped) {
  std::vector<Json> rows;
  if (!mapped.is_array()) return rows;
  for (const auto& m : mapped) {
    if (!m.is_object()) continue;
    Json row = Json::object();
    row["pid"] = m.contains("Pid") ? m["Pid"] : Json(nullptr);
    row["name"] = textOf(m, "Name");
    for (auto key : kFinalRowAppMembers) row[std::string(key)] = textOf(m, key);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<Json>> readFinalProcessList(const Context& ctx) {
  auto handle = workbench::currentDevice(ctx);
  if (!handle) return std::nullopt;
  auto dev = workbench::connectDeveloperServices(ctx, *handle);
  if (!dev) return std::nullopt;
  // Closes the services on each return below, the failing ones included. The service object is
  // declared later, so it is destroyed before the connection closes.
  struct Closer {
    workbench::Closer close;
    ~Closer() {
      if (close) close();
    }
  } closer{dev->close};
  auto info = dtx::openDeviceInfoService(*dev->conn);
  if (!info) return std::nullopt;
  auto procs = (*info)->ProcessList();
  if (!procs) return std::nullopt;
  return finalProcessRows(workbench::mapProcessesToApps(ctx, &*handle, *procs));
}

}  // namespace tovrax::monitor
