// The bound ConsoleService: the selected device's system log streamed to the page, filtered by a
// keyword and a process id and mirrored into a console log file in the temporary data folder so
// that it can be saved; optionally after launching an app, following its log or its own output.
// A second operation watches the log for a few seconds for process/parent pairs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/envelope.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "workbench/app_launch.h"

namespace tovrax::workbench {

inline constexpr std::string_view kEventConsoleMessage = "event_Message";
inline constexpr std::string_view kEventConsoleError = "event_Error";
// Catalogue ids of the console's own failures; the errors' texts are the ids.
inline const Sentinel errConsoleNoLog{"console_log_missing"};
inline const Sentinel errConsoleSuperseded{"console_start_superseded"};
inline constexpr std::string_view kConsoleDisconnectedId = "console_log_disconnected";
inline constexpr std::string_view kConsoleWriteFailId = "console_log_write_fail";

inline constexpr std::string_view kConsoleLogPrefix = "console-";
inline constexpr std::string_view kConsoleLogSuffix = ".log";
inline constexpr std::chrono::hours kConsoleLogStaleAge{24 * 7};

// "console-<yyyymmdd-hhmmss><ms>-p<pid>.log" of the local time `when`.
std::string consoleLogFileName(std::chrono::system_clock::time_point when, int64_t pid);
bool isConsoleLogFileName(std::string_view name);
// Removes the console logs of the temporary data folder that no running program owns: those named
// with this process's pid or with a pid no process runs under, and those without a pid after 7
// days. The file named like keepPath's last element stays.
void cleanupConsoleLogs(const std::string& keepPath);

struct ConsoleState;

class ConsoleService {
 public:
  ConsoleService();
  ~ConsoleService();

  app::ResultEnvelope StartConsoleListener(const std::string& app, const std::string& pid, const std::string& key,
                                           bool isLog);
  app::ResultEnvelope ChangeKeyOrPid(const std::string& key, const std::string& pid);
  app::ResultEnvelope LogListenerClose();
  app::ResultEnvelope ExportLog(const std::string& target);
  app::ResultEnvelope GetMiniProgramId(int64_t seconds);
  app::ResultEnvelope MiniProgramIdListenerClose();

  // Page events (the window by default); the batch timer's clock; the relaunch waits. Set before
  // the first start.
  void setEmitter(std::function<void(std::string_view event, const Json& value)> emit);
  void setClock(Clock& clock);
  void setLaunchWaits(LaunchWaits waits);
  // Tests: runs first in StartConsoleListener and GetMiniProgramId (a throw stands for a fault).
  void setFaultHookForTest(std::function<void()> hook);
  // The file the running (last committed) console writes; empty before the first start.
  std::string currentLogPath() const;

 private:
  app::ResultEnvelope start(const std::string& app, const std::string& pid, const std::string& key, bool isLog);
  app::ResultEnvelope watchPairs(int64_t seconds);
  std::shared_ptr<ConsoleState> st_;
};

}  // namespace tovrax::workbench
