/*
 * Runs device monitoring sessions: it launches listeners on background workers, gathers their
 * samples in a spool and turns that spool into one record file when the session closes.
 * StartListeners makes a folder and a fresh spool and launches the runners; samples come back
 * through appendMonitorRecord; CloseListeners stops the listeners, waits for them, then writes the
 * record file and the screenshot index. Generation counters and cancel functions are guarded by
 * flagMu_, the recording in rec_ by recordingMu_, and lifecycleMu_ keeps starts and closes from
 * overlapping. A recording that cannot be written stays in rec_.unsaved for the next close. Size
 * and export requests work from the folder of the last record path.
 */
#include "monitor/monitor_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>

#include "app/entry.h"
#include "base/files.h"
#include "base/log.h"
#include "monitor/dropped.h"
#include "tables/device.h"
#include "workbench/file_copy.h"
#include "workspace/session.h"

namespace tovrax::monitor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoRecordingText = "export_file";
constexpr const char* kExportTargetText = "export folder must be an absolute path";
// Catalogue ids: a record file that could not be written (the recording is kept for another try),
// and a start refused once because it would discard that recording.
constexpr const char* kRecordUnsavedText = "monitor_record_unsaved";
// The error member of a successful close whose screenshot list could not be written.
constexpr const char* kScreenshotIndexUnsavedText = "screenshot index not written";
// Bounds the search for a free record name in CloseListeners: the plain name first, then the
// suffixes -1 to -999.
constexpr int kRecordNameTries = 1000;
constexpr const char* kUnsavedPendingText = "monitor_record_pending";

// Kinds arrive from the page as 64-bit numbers, so this check has to come before any cast to int
// or use as an array index.
bool validKind(int64_t kind) { return kind >= 0 && kind < kListenerKindCount; }

// The position in the name list is the kind number itself, so the list and ListenerKind must keep
// the same order. An unknown name gives -1.
int kindOfService(std::string_view name) {
  for (size_t i = 0; i < kListenerServiceNames.size(); ++i)
    if (kListenerServiceNames[i] == name) return int(i);
  return -1;
}

// Used for the log line of a saved record. Counts of gpu 3 and system 5 give "gpu=3,system=5", in
// the key order of the map; an empty map gives an empty string.
std::string countsText(const std::map<std::string, int>& counts) {
  std::string s;
  for (const auto& [k, n] : counts) s += (s.empty() ? "" : ",") + k + "=" + std::to_string(n);
  return s;
}

std::string lowerExt(const fs::path& p) {
  std::string e = p.extension().string();
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char first.
  for (auto& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

MonitorService::MonitorService(MonitorDeps deps) : d_(std::move(deps)) {}

// Listener workers use the service, and the clean-ups the workspace it was made in: none may
// outlive it (a listener that ignores its stop is waited for as long as a session end waits).
MonitorService::~MonitorService() {
  for (int k = 0; k < kListenerKindCount; ++k) stopKind(k, false);
  waitListeners("end");
  // Unlike the wait for listeners, this one has no time limit: the clean-up tasks sign off through
  // a member of this object, which must still exist when they end.
  cleanupGroup_.wait();
}

// ---------- the stop protocol

uint64_t MonitorService::listenerGeneration(int kind) {
  if (!validKind(kind)) return 0;
  std::lock_guard lock(flagMu_);
  return generations_[size_t(kind)];
}

// Counters only move forward, so one stop or several in a row look the same to a listener, and a
// later session cannot revive an old one.
bool MonitorService::isListenerStopped(int kind, uint64_t generation) { return listenerGeneration(kind) != generation; }

// Closing also moves the generation on, which ends the running listener at its next check, but the
// kept cancel functions are not called here as they are in stopKind. Clearing the flag leaves the
// generation alone, so a listener that was ended stays ended.
void MonitorService::SetFlagClose(int64_t kind, bool closed) {
  if (!validKind(kind)) return;
  std::lock_guard lock(flagMu_);
  listenerClosed_[size_t(kind)] = closed;
  if (closed) ++generations_[size_t(kind)];
}

bool MonitorService::GetFlagClose(int64_t kind) {
  if (!validKind(kind)) return false;
  std::lock_guard lock(flagMu_);
  return listenerClosed_[size_t(kind)];
}

// The generation moves and the cancel function is taken under one lock. A core listener that
// registers at the same moment therefore either has its function taken here or is turned away by
// setCoreCancelIf. For example, once the counter goes from 4 to 5, a registration for generation 4
// answers false.
void MonitorService::stopKind(int kind, bool markClosed) {
  if (!validKind(kind)) return;
  std::function<void()> stop;
  {
    std::lock_guard lock(flagMu_);
    if (markClosed) listenerClosed_[size_t(kind)] = true;
    ++generations_[size_t(kind)];
    // Only these two kinds keep a stop function. Exchanging it for null means that a second stop
    // does not call the same function again.
    if (kind == kCoreKind || kind == kScreenshotKind)
      stop = std::exchange(kind == kCoreKind ? coreCancel_ : screenshotStop_, nullptr);
  }
  // Called after flagMu_ is released, because the mutex is not recursive: a function that came
  // back into clearCoreCancelIf or listenerGeneration would otherwise deadlock.
  if (stop) stop();  // ends the core session's or the screenshot loop's wait at once
}

// Only signals the stop and does not wait, so a listener may reach it from its own worker. An
// invalid kind is ignored and still answers success.
ResultEnvelope MonitorService::ListenerFlagClose(int64_t kind) {
  if (validKind(kind)) stopKind(int(kind), true);
  return app::success();
}

void MonitorService::setCoreCancel(std::function<void()> cancel) {
  std::lock_guard lock(flagMu_);
  coreCancel_ = std::move(cancel);
}

bool MonitorService::setCoreCancelIf(uint64_t generation, std::function<void()> cancel) {
  std::lock_guard lock(flagMu_);
  // Comparing and storing under the same lock leaves no gap in which a stop could slip through and
  // miss the new function.
  if (generations_[kCoreKind] != generation) return false;
  coreCancel_ = std::move(cancel);
  return true;
}

void MonitorService::clearCoreCancelIf(uint64_t generation) {
  std::lock_guard lock(flagMu_);
  if (generations_[kCoreKind] == generation) coreCancel_ = nullptr;
}

std::function<void()> MonitorService::replaceScreenshotStop(std::function<void()> stop) {
  std::lock_guard lock(flagMu_);
  // The replaced function is handed back uncalled; whether to run it is left to the caller,
  // outside the lock.
  return std::exchange(screenshotStop_, std::move(stop));
}

void MonitorService::emit(std::string_view event, const Json& value) {
  if (d_.emit) d_.emit(event, value);
}

void MonitorService::emitListenerFailure(std::string_view service, int kind, uint64_t generation,
                                         const std::optional<ResultEnvelope>& envelope) {
  // No envelope and status 0 both mean that the listener started, so neither raises an event.
  if (!envelope || envelope->status == 0) return;
  if (isListenerStopped(kind, generation)) return;  // it was being stopped: no failure
  log::warn("monitor listener failed", {{"service", service}, {"error", envelope->error}});
  Json payload = Json::object();
  payload["Service"] = std::string(service);
  // A string is taken out as it is, since dump() would wrap it in JSON quotes; other data is sent
  // as its JSON text.
  payload["Message"] = envelope->data.is_string() ? envelope->data.get<std::string>() : envelope->data.dump();
  emit(kListenerFailedEvent, payload);
}

// Answers false when listenerWait runs out with listeners still counted. The callers carry on in
// either case, so code after a wait must cope with a listener that is still running.
bool MonitorService::waitListeners(const char* what) {
  Context ctx = Context::background().withTimeout(d_.listenerWait);
  CancelOnExit release(ctx);
  if (listenerGroup_.wait(ctx)) return true;
  // A listener that ignores its stop must not hold every later start or end.
  log::warn("monitor listeners did not stop in time",
            {{"during", what}, {"timeout", std::to_string(d_.listenerWait.count()) + "ms"},
             {"count", listenerGroup_.count()}});
  return false;
}

// ---------- the recording

void MonitorService::resetSessionSpool(const std::string& sessionDir) {
  SpoolPtr old;
  {
    std::lock_guard lock(recordingMu_);
    old = std::exchange(rec_.spool, newSessionSpool(sessionDir));
  }
  // Closed only after recordingMu_ is released, in keeping with the rule that the spool's own lock
  // is never taken under another.
  if (old) old->Close();
}

SpoolPtr MonitorService::takeRecordSpool() {
  std::lock_guard lock(recordingMu_);
  // Moving the pointer out gives the spool to exactly one caller, who then has to close it or keep
  // it.
  return std::exchange(rec_.spool, nullptr);
}

// Listeners call this from their workers for each sample. recordingMu_ is held only long enough to
// pick the spool, so a slow disk write does not block other users of the recording state.
void MonitorService::appendMonitorRecord(std::string_view kind, Json value) {
  SpoolPtr spool;
  {
    std::lock_guard lock(recordingMu_);
    if (rec_.recordingClosed) return;
    // A listener started alone, without StartListeners, has no spool yet, so the first sample
    // makes one.
    if (!rec_.spool) rec_.spool = newSessionSpool();
    spool = rec_.spool;
  }
  sanitizeRecordValue(value);
  // A failed append loses this one sample and is logged; the listener itself goes on.
  if (auto st = spool->Append(kind, value); !st)
    log::error("record monitor sample failed", {{"series", kind}, {"error", st.error()}});
  int64_t limit = d_.sizeLimit ? d_.sizeLimit() : tables::recordSizeLimit();
  // A limit of zero or less counts as not set. The fallback stays 128 MiB (134,217,728 bytes)
  // below kMaxDropFileSize.
  if (limit <= 0) limit = kMaxDropFileSize - (int64_t(128) << 20);
  // Checked after the append, so the sample that crosses the limit is kept. With a limit of 1000
  // and 990 bytes stored, a sample of 30 is written and then the stop follows at 1020.
  if (spool->Bytes() >= limit) stopOnSizeLimit();
}

void MonitorService::stopOnSizeLimit() {
  {
    std::lock_guard lock(recordingMu_);
    // Several listeners can cross the limit at about the same time; the first one sets the flag,
    // so the page gets one event per session. StartListeners clears it.
    if (rec_.sizeLimitReached) return;
    rec_.sizeLimitReached = true;
  }
  int64_t limit = d_.sizeLimit ? d_.sizeLimit() : tables::recordSizeLimit();
  log::warn("monitor recording reached its size limit", {{"limit", limit}});
  for (int k = 0; k < kListenerKindCount; ++k) ListenerFlagClose(k);
  emit(kSizeLimitEvent, Json(nullptr));
}

// ---------- sessions

void MonitorService::dropPreviousSessionDir(const std::string& newDir) {
  std::string taken;
  {
    std::lock_guard lock(recordingMu_);
    // The path is taken at once, so even when a check below keeps the folder, a later start does
    // not come back to it.
    taken = std::exchange(rec_.recordPath, "");
    rec_.screenshotIndexPath.clear();
  }
  if (taken.empty()) return;
  fs::path candidate = fs::path(taken).parent_path();
  // What follows deletes a whole folder tree, so each check here rules out one folder that must
  // stay: the new session's, one that is no workspace session folder, the one shown as a dropped
  // view, and one owned by another process.
  if (!newDir.empty() && workspace::foldPath(candidate) == workspace::foldPath(newDir)) return;
  if (!workspace::isWorkspaceSessionDir(candidate.string())) return;
  std::string dropped = workspace::droppedViewDir();
  if (!dropped.empty() && workspace::foldPath(dropped) == workspace::foldPath(candidate)) return;
  if (!workspace::isOwnedByThisProcess(candidate)) {
    log::warn("previous monitor session belongs to another process", {{"path", candidate.string()}});
    return;
  }
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing it; a leftover folder is logged
  // and does not stop the new session.
  fs::remove_all(candidate, ec);
  if (ec) log::warn("remove previous monitor session failed", {{"path", candidate.string()}, {"error", ec.message()}});
}

// Works in two steps through startRefused: the first start after a failed save sets the flag and
// gets an error, the second finds it set and drops the recording.
std::optional<ResultEnvelope> MonitorService::refuseOrDiscardUnsaved() {
  SpoolPtr discarded;
  {
    std::lock_guard lock(recordingMu_);
    if (!rec_.unsaved) return std::nullopt;
    if (!rec_.unsaved->startRefused) {
      rec_.unsaved->startRefused = true;
      return app::TranslateError(Error(kUnsavedPendingText));
    }
    // The spool is moved out before the reset, so that it can be logged and closed after the lock
    // is gone.
    discarded = std::move(rec_.unsaved->spool);
    rec_.unsaved.reset();
  }
  log::warn("unsaved monitor recording discarded by a new start", {{"dir", discarded->dir().string()}});
  discarded->Close();
  return std::nullopt;
}

// The order matters here: old listeners are stopped and waited for before the spool is swapped, so
// that their last samples do not land in the new recording. The answer carries the new folder and
// does not wait for the runners; their failures reach the page as events.
ResultEnvelope MonitorService::StartListeners(std::vector<std::string> services, std::vector<int64_t> pids) {
  std::lock_guard life(lifecycleMu_);
  // A recording whose record file could not be written is not thrown away unasked: the first start
  // after it is refused with a message that says so, the next one discards it.
  if (auto refused = refuseOrDiscardUnsaved()) return *refused;
  // Listeners of an earlier session that nobody stopped end now, so the wait below cannot hang on
  // them; the generations read afterwards belong to the listeners started here. The page's closed
  // flags stay as they were.
  for (int k = 0; k < kListenerKindCount; ++k) stopKind(k, false);
  std::array<uint64_t, 5> gens{};
  // Read on this thread before any worker starts. A stop that arrives before a worker gets going
  // then already makes its generation stale, and the listener ends at its first check.
  for (int k = 0; k < 5; ++k) gens[size_t(k)] = listenerGeneration(k);
  auto dir = workspace::createSessionDir();
  // On this failure the earlier listeners are already stopped, but the previous folder and spool
  // are still in place.
  if (!dir) return app::TranslateError(dir.error());
  waitListeners("start");
  dropPreviousSessionDir(*dir);
  resetSessionSpool(*dir);
  // Counted before the tasks are launched; counting inside them would let the destructor see zero
  // and finish its wait while they are about to run.
  cleanupGroup_.add(2);
  app::goSafe("removeDeadOwnerDirs", [this] {
    GroupDone done{cleanupGroup_};
    workspace::removeDeadOwnerDirs(workspace::spoolFolder());
  });
  app::goSafe("removeOrphanRecordDirs", [this, d = *dir] {
    GroupDone done{cleanupGroup_};
    workspace::removeOrphanRecordDirs(d);
  });
  {
    // Reset only after the wait above, so that listeners of the previous session have had their
    // chance to finish with these fields.
    std::lock_guard lock(recordingMu_);
    rec_.recordingClosed = false;
    rec_.sizeLimitReached = false;
    rec_.screenshots.clear();
    rec_.lastProcessRows.reset();
    rec_.deviceCpuCount = 0;
  }
  for (const auto& name : services) {
    int kind = kindOfService(name);
    // Names that match no kind are skipped without an error.
    if (kind < 0) continue;
    // This count covers the runner call alone. The sampling loop holds one of its own, which the
    // runner must add before it returns, or a wait could end in between.
    listenerGroup_.add();
    uint64_t gen = gens[size_t(kind)];
    app::goSafe("monitor-" + name, [this, kind, gen, pids] {
      GroupDone done{listenerGroup_};
      std::string_view service = kListenerServiceNames[size_t(kind)];
      const ListenerRunner& run = d_.runners[size_t(kind)];
      // A kind without a runner gets a failure envelope, so the page hears of it in the same way
      // as of a listener that failed to start.
      std::optional<ResultEnvelope> result =
          run ? run(*this, gen, pids)
              : std::optional(app::TranslateError(Error("monitor listener " + std::string(service) + " is not available")));
      emitListenerFailure(service, kind, gen, result);
    });
  }
  return app::success(*dir);
}

// Reads the last process list on a separate worker and waits for it at most finalListWait. With
// the default values the read has 3000 ms and the wait 4000 ms, so a read that honours its timeout
// ends first.
std::optional<std::vector<Json>> MonitorService::awaitFinalProcessList() {
  if (!d_.finalProcessList) return std::nullopt;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::optional<std::vector<Json>> rows;
  };
  // The slot is shared because the worker may still be reading after this function has given up.
  // For the same reason the worker captures copies and not this, so it can outlive the service.
  auto slot = std::make_shared<Slot>();
  auto read = d_.finalProcessList;
  auto timeout = d_.finalListDeviceTimeout;
  app::goSafe("readFinalProcessList", [slot, read, timeout] {
    std::optional<std::vector<Json>> rows;
    {
      Context ctx = Context::background().withTimeout(timeout);
      CancelOnExit release(ctx);
      // Done without the slot's lock: the waiter must be able to take the mutex again to notice
      // its timeout.
      rows = read(ctx);
    }
    std::lock_guard lock(slot->mu);
    slot->rows = std::move(rows);
    slot->ready = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // The predicate covers both a spurious wake-up and a result that was ready before the wait
  // began.
  if (!slot->cv.wait_for(lock, d_.finalListWait, [&] { return slot->ready; })) {
    log::warn("final process list did not come in time", {{"timeout", "3s"}});
    return std::nullopt;
  }
  return std::move(slot->rows);
}

// What the session that is ending recorded: its spool (a new empty one when it has none) and the
// header of its record file.
UnsavedRecording MonitorService::takeSessionRecording(const std::vector<std::string>& shownItems) {
  // Fetched before recordingMu_ is taken, since the wait can last seconds and would hold up
  // everything else that needs the recording.
  auto rows = awaitFinalProcessList();
  UnsavedRecording out;
  std::optional<std::vector<Json>> finalRows;
  int cpuCount = 0;
  {
    std::lock_guard lock(recordingMu_);
    // When the final read gave nothing or an empty list, the last rows seen during the session
    // stand in for it.
    finalRows = rows && !rows->empty() ? std::move(rows) : rec_.lastProcessRows;
    out.screenshots = std::exchange(rec_.screenshots, {});
    rec_.lastProcessRows.reset();
    cpuCount = std::exchange(rec_.deviceCpuCount, 0);
  }
  out.spool = takeRecordSpool();
  if (!out.spool) out.spool = newSessionSpool();
  out.header = Json::object();
  // Header entries are written only when there is something to say: an empty list, a CPU count of
  // 0 or no shown items leaves its key out.
  if (finalRows && !finalRows->empty()) {
    Json list = Json::array();
    for (auto& r : *finalRows) {
      sanitizeRecordValue(r);
      list.push_back(r);
    }
    out.header[std::string(kHeaderProcessList)] = std::move(list);
  }
  if (cpuCount > 0) out.header[std::string(kHeaderCpuCount)] = cpuCount;
  if (!shownItems.empty()) out.header[std::string(kHeaderShownItems)] = shownItems;
  return out;
}

// The spool stays (its part files hold every sample) until a later close writes the record file.
ResultEnvelope MonitorService::keepUnsaved(UnsavedRecording pending, const Error& cause) {
  withRecording([&](Recording& r) { r.unsaved = std::move(pending); });
  return app::TranslateError(wrap(kRecordUnsavedText, cause));
}

// Ends the session and saves it in a fixed order: stop, wait, take the recording, settle the
// folder, write the record file, close the spool, write the screenshot index. A failure before the
// record file is complete goes through keepUnsaved and loses no samples.
ResultEnvelope MonitorService::CloseListeners(std::vector<std::string> services, std::string sessionDir,
                                              std::vector<std::string> shownItems) {
  std::lock_guard life(lifecycleMu_);
  // The table maps names to kinds; the listeners are told to stop in the order of services. A name
  // that is not in it stops nothing.
  static constexpr std::pair<std::string_view, int> closeOrder[] = {
      {"gpu", kGpuKind}, {"core", kCoreKind}, {"energy", kEnergyKind}, {"system", kSystemKind}, {"network", kNetworkKind}};
  for (const auto& name : services)
    for (auto [n, k] : closeOrder)
      if (n == name) ListenerFlagClose(k);
  ListenerFlagClose(kScreenshotKind);
  // Samples still on their way should reach the spool before it is written out.
  waitListeners("close");

  // A recording kept from a close whose record file could not be written is written first: this
  // close is its next try (the session it belonged to has ended already).
  std::optional<UnsavedRecording> kept = withRecording([](Recording& r) { return std::exchange(r.unsaved, std::nullopt); });
  // A kept recording brings its own header, so shownItems is used only for a session that is taken
  // now.
  UnsavedRecording pending = kept ? std::move(*kept) : takeSessionRecording(shownItems);
  // If this try fails as well, the next start is refused once more instead of discarding the
  // recording straight away.
  pending.startRefused = false;

  // The folder comes from the page: only a session folder of the workspace is written into.
  if (pending.folder.empty()) {
    if (workspace::isWorkspaceSessionDir(sessionDir)) {
      pending.folder = fs::path(sessionDir).lexically_normal().string();
    } else {
      if (!sessionDir.empty()) log::warn("monitor session folder refused, a new one is made", {{"dir", sessionDir}});
      auto made = workspace::createSessionDir();
      if (!made) {
        log::error("make monitor session folder failed", {{"error", made.error()}});
        return keepUnsaved(std::move(pending), made.error());
      }
      pending.folder = *made;
    }
  }
  const std::string folder = pending.folder;
  // The folder may have disappeared since it was chosen, above all for a recording kept from an
  // earlier close.
  if (auto st = workspace::ensureSessionDir(folder); !st) {
    log::error("make monitor session folder failed", {{"error", st.error()}});
    return keepUnsaved(std::move(pending), st.error());
  }
  int64_t now = d_.unixSeconds ? d_.unixSeconds() : int64_t(std::time(nullptr));
  // Two closes within one second must not share a name: the second would replace a saved record.
  std::string recordPath;
  Status written = ok();
  // Only a name that is already taken leads to another try; other errors end the loop at once. At
  // second 100 the names end in 100.json, 100-1.json, 100-2.json and so on. If all are taken,
  // written still holds that error and the recording is kept.
  for (int n = 0; n < kRecordNameTries; ++n) {
    std::string name = std::string(kRecordFilePrefix) + std::to_string(now) + (n ? "-" + std::to_string(n) : "") + ".json";
    recordPath = (fs::path(folder) / name).string();
    written = pending.spool->WriteFile(recordPath, pending.header);
    if (written || errnoOf(written.error()) != EEXIST) break;
  }
  withRecording([&](Recording& r) { r.recordPath = recordPath; });
  if (!written) {
    log::error("write monitor record file failed", {{"error", written.error()}});
    return keepUnsaved(std::move(pending), written.error());
  }
  log::info("monitor record file written", {{"path", recordPath}, {"points", countsText(pending.spool->Counts())}});
  // Only now that the record file holds every sample may the spool go.
  pending.spool->Close();

  auto shots = keepExistingScreenshots(folder, pending.screenshots);
  if (!shots.empty()) {
    std::string indexPath = withRecording([](Recording& r) { return r.screenshotIndexPath; });
    // A path noted during the session wins; otherwise the index goes next to the record file.
    if (indexPath.empty()) indexPath = (fs::path(folder) / kScreenshotIndexName).string();
    Json list = Json::array();
    for (auto& e : shots) list.push_back(std::move(e));
    if (auto st = writeFileAtomic(indexPath, json::dumps(list) + "\n", 0644); !st) {
      // The record is saved and its spool gone: a failure answer would have the page try a save
      // that has nothing left to write. The answer says what is missing.
      log::error("write screenshot index failed", {{"error", st.error()}});
      ResultEnvelope saved = app::success(recordPath);
      saved.error = std::string(kScreenshotIndexUnsavedText) + ": " + st.error().text();
      return saved;
    }
    withRecording([](Recording& r) { r.screenshotIndexPath.clear(); });
  }
  return app::success(recordPath);
}

void MonitorService::stopAllMonitors() {
  {
    std::lock_guard lock(recordingMu_);
    // Set before the listeners are told to stop: a late sample would otherwise find no spool and
    // make a new one that nobody closes. The flag stays set until the next StartListeners. No
    // record file is written on this path.
    rec_.recordingClosed = true;
  }
  for (int k = 0; k < kListenerKindCount; ++k) ListenerFlagClose(k);
  if (auto spool = takeRecordSpool()) spool->Close();
}

// ---------- size and export

RecordSize measureRecording(const std::string& folder) {
  // A missing or unreadable folder gives zeros, and an error during the walk ends it with the sums
  // so far. A record of 1000 bytes with two PNG files of 300 each gives Bytes 1600 and Screenshots
  // 2.
  RecordSize out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code for each entry, so that a file that vanishes during the walk is
    // skipped without ending the loop.
    std::error_code e2;
    if (it->is_directory(e2) || e2) continue;
    if (it->path().filename() == workspace::kOwnerFileName) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    out.Bytes += int64_t(size);
    // The extension is compared in lower case, so .PNG counts too.
    if (lowerExt(it->path()) == ".png") ++out.Screenshots;
  }
  return out;
}

ResultEnvelope MonitorService::MonitorRecordSize() {
  std::string path = withRecording([](Recording& r) { return r.recordPath; });
  // Having no recording yet is no error here: the page gets a size of zero.
  if (path.empty()) return app::success(json::encode(RecordSize{}));
  return app::success(json::encode(measureRecording(fs::path(path).parent_path().string())));
}

Status exportSessionCopy(const std::string& folder, const std::string& target) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(sysError("stat " + folder, errno));
  // Exporting /work/s1 to /out gives /out/s1. The folder must not end in a slash, or filename()
  // would be empty and the files would land in the target itself.
  fs::path dest = fs::path(target) / fs::path(folder).filename();
  // The mask keeps the permission bits and drops the file type: 040755 becomes 0755.
  TRY(ensureDir(dest, st.st_mode & 07777));
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) return fail(wrap("list " + folder, Error(ec.message())));
  // Directory order is unspecified, so sorting makes the copy order repeatable. The first failed
  // copy ends the export and leaves the entries before it in the target.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.path().filename() == workspace::kOwnerFileName) continue;
    std::error_code e2;
    // is_directory follows links, so a link to a folder is singled out and goes to copyFile
    // instead of being walked as a tree. The tree copy is given the parent folder, the file copy
    // its full target path.
    if (e.is_directory(e2) && !e.is_symlink(e2)) TRY(workbench::copyDirTree(e.path().string(), dest.string()));
    else TRY(workbench::copyFile(e.path().string(), (dest / e.path().filename()).string()));
  }
  return ok();
}

ResultEnvelope MonitorService::ExportMonitorFile(std::string targetDir) {
  std::string path = withRecording([](Recording& r) { return r.recordPath; });
  if (path.empty()) return app::TranslateError(Error(kNoRecordingText));
  // A relative path would depend on the working directory of the process, which the page does not
  // know.
  if (targetDir.empty() || targetDir[0] != '/') return app::TranslateError(Error(std::string(kExportTargetText) + ": " + targetDir));
  std::string folder = fs::path(path).parent_path().string();
  std::error_code ec;
  int entries = 0;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != workspace::kOwnerFileName) ++entries;
  if (ec) return app::TranslateError(wrap("list " + folder, Error(ec.message())));
  // The owner file is not counted. A folder that holds just the record file is exported as that
  // single file; with a second entry, such as a screenshot index, the whole folder is copied.
  Status st = entries > 1 ? exportSessionCopy(folder, targetDir) : workbench::copyFileInto(path, targetDir);
  if (!st) return app::TranslateError(st.error());
  return app::success();
}

}  // namespace tovrax::monitor
