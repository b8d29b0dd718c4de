// MonitorService: the bound service through which the page watches and records one device's
// performance. A session has up to six listeners, one per kind, each a background worker that the
// runner of its kind starts. Listeners stop by generation: each keeps the generation of its kind
// read at its start and ends as soon as it changes.
//
// Lock order: lifecycle, then recording, then flags; the spool's own lock is taken with none of
// them held. Callbacks run after the flag lock is released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "monitor/record_spool.h"

namespace tovrax::monitor {

using app::ResultEnvelope;

enum ListenerKind : int { kSystemKind = 0, kGpuKind = 1, kNetworkKind = 2, kEnergyKind = 3, kCoreKind = 4, kScreenshotKind = 5 };
inline constexpr int kListenerKindCount = 6;
// Service names of kinds 0-4, as the page lists them (the screenshot listener has none).
inline constexpr std::array<std::string_view, 5> kListenerServiceNames = kRecordKinds;

// UI events of this service.
inline constexpr std::string_view kListenerFailedEvent = "Monitor_listener_failed";
inline constexpr std::string_view kSizeLimitEvent = "Monitor_size_limit";

class MonitorService;

// Leaves a wait group when the task that holds it ends, however it ends.
struct GroupDone {
  WaitGroup& wg;
  ~GroupDone() { wg.done(); }
};

// Starts the listener of one kind for a recorded session. It answers a failure envelope when the
// listener could not start, none (or success) once its sampling loop runs on a worker of its own,
// which holds a count in listenerGroup() until it ends.
using ListenerRunner =
    std::function<std::optional<ResultEnvelope>(MonitorService&, uint64_t generation, const std::vector<int64_t>& pids)>;

struct MonitorDeps {
  std::array<ListenerRunner, 5> runners;  // kinds 0-4; an empty one reports the kind unavailable
  // The device's process list at the end of a session, app-mapped; none on any failure.
  std::function<std::optional<std::vector<Json>>(const Context&)> finalProcessList;
  std::function<void(std::string_view event, const Json& value)> emit;  // empty: no window
  std::function<int64_t()> sizeLimit;                                 // empty: the static table's
  std::function<int64_t()> unixSeconds;                               // empty: the system clock
  // The listeners' ticker and waits, and the host's wall time (frame anchors, time stamps).
  Clock* clock = nullptr;                                             // null: the system clock
  std::chrono::milliseconds tick{1000};
  std::function<std::chrono::system_clock::time_point()> hostNow;      // empty: the system clock
  std::chrono::milliseconds finalListWait{4000};
  std::chrono::milliseconds finalListDeviceTimeout{3000};
  // How long a start or an end waits for listeners that do not stop.
  std::chrono::milliseconds listenerWait{10000};
};

// A recording whose record file could not be written (a full disk, a session folder gone or not
// writable). Its spool is kept with the header it was to get, so that a later close can write it.
struct UnsavedRecording {
  SpoolPtr spool;
  Json header;
  std::vector<Json> screenshots;
  std::string folder;         // the session folder it goes into; empty until one was chosen
  bool startRefused = false;  // a start was refused because of it: the next start discards it
};

// What a session records, under the recording lock.
struct Recording {
  std::string recordPath;
  std::string screenshotIndexPath;
  SpoolPtr spool;
  std::vector<Json> screenshots;
  bool recordingClosed = false;
  bool sizeLimitReached = false;
  std::optional<std::vector<Json>> lastProcessRows;
  int deviceCpuCount = 0;
  std::optional<UnsavedRecording> unsaved;
};

class MonitorService {
 public:
  explicit MonitorService(MonitorDeps deps = {});
  // Stops the listeners and waits for them and for the clean-ups that session starts left running.
  ~MonitorService();
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;

  // Bound methods.
  ResultEnvelope StartListeners(std::vector<std::string> services, std::vector<int64_t> pids);
  ResultEnvelope CloseListeners(std::vector<std::string> services, std::string sessionDir,
                                std::vector<std::string> shownItems);
  ResultEnvelope ListenerFlagClose(int64_t kind);
  void SetFlagClose(int64_t kind, bool closed);
  bool GetFlagClose(int64_t kind);
  ResultEnvelope MonitorRecordSize();
  ResultEnvelope ExportMonitorFile(std::string targetDir);
  // One listener alone (defined with the listeners).
  ResultEnvelope StartSystemMonitorListener(bool record);
  ResultEnvelope StartGPUMonitorListener(std::vector<int64_t> pids);
  ResultEnvelope StartNetworkMonitorListener();
  ResultEnvelope GetSysmonProcessAttributes();
  // Answers when the listener ends.
  ResultEnvelope StartEnergyListener(std::vector<int64_t> pids);
  ResultEnvelope StartCoreProfileSessionListener();
  ResultEnvelope ScreenshotListener(std::string sessionDir, int64_t intervalMs);
  ResultEnvelope TaskScreenshot(std::string sessionDir);

  // For the listeners.
  uint64_t listenerGeneration(int kind);
  bool isListenerStopped(int kind, uint64_t generation);
  void emitListenerFailure(std::string_view service, int kind, uint64_t generation,
                           const std::optional<ResultEnvelope>& envelope);
  void appendMonitorRecord(std::string_view kind, Json value);
  void stopOnSizeLimit();
  WaitGroup& listenerGroup() { return listenerGroup_; }
  void setCoreCancel(std::function<void()> cancel);
  // Keeps the core listener's cancel function while generation is still the kind's; false (and
  // nothing kept) once the kind was closed.
  bool setCoreCancelIf(uint64_t generation, std::function<void()> cancel);
  // Drops the kept cancel function of the listener of that generation (a later listener's stays).
  void clearCoreCancelIf(uint64_t generation);
  // Puts a new stop function in place and answers the one it replaced.
  std::function<void()> replaceScreenshotStop(std::function<void()> stop);
  Clock& clock() { return d_.clock ? *d_.clock : systemClock(); }
  std::chrono::milliseconds tick() const { return d_.tick; }
  std::chrono::system_clock::time_point hostNow() const {
    return d_.hostNow ? d_.hostNow() : std::chrono::system_clock::now();
  }
  int64_t unixNow() const {
    return std::chrono::floor<std::chrono::seconds>(hostNow().time_since_epoch()).count();
  }
  void emitEvent(std::string_view event, const Json& value) { emit(event, value); }
  template <class F>
  auto withRecording(F&& f) {
    std::lock_guard lock(recordingMu_);
    return f(rec_);
  }

  // The shutdown hook: nothing more is recorded, every listener is told to stop, the spool goes.
  void stopAllMonitors();

 private:
  // Moves the kind's generation on (ending its listener) and fires its cancel or stop function.
  void stopKind(int kind, bool markClosed);
  void resetSessionSpool(const std::string& sessionDir);
  SpoolPtr takeRecordSpool();
  void dropPreviousSessionDir(const std::string& newDir);
  std::optional<std::vector<Json>> awaitFinalProcessList();
  bool waitListeners(const char* what);
  void emit(std::string_view event, const Json& value);
  // Answers none when the start may go on; a refusal when an unsaved recording would be lost.
  std::optional<ResultEnvelope> refuseOrDiscardUnsaved();
  UnsavedRecording takeSessionRecording(const std::vector<std::string>& shownItems);
  ResultEnvelope keepUnsaved(UnsavedRecording pending, const Error& cause);

  MonitorDeps d_;
  std::mutex flagMu_;
  std::array<bool, kListenerKindCount> listenerClosed_{};
  std::array<uint64_t, kListenerKindCount> generations_{};
  std::function<void()> coreCancel_;
  std::function<void()> screenshotStop_;
  WaitGroup listenerGroup_;
  WaitGroup cleanupGroup_;  // the workspace clean-ups started by StartListeners
  std::mutex lifecycleMu_;
  std::mutex recordingMu_;
  Recording rec_;
};

// The size and screenshot count of a recording folder, its owner file left out.
struct RecordSize {
  int64_t Bytes = 0;
  int Screenshots = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("Bytes", &RecordSize::Bytes), rec::field("Screenshots", &RecordSize::Screenshots)};
  }
};
RecordSize measureRecording(const std::string& folder);
// Copies the session folder into target as a folder of the same name, its owner file left out.
Status exportSessionCopy(const std::string& folder, const std::string& target);

}  // namespace tovrax::monitor
