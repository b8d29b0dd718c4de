// Creating a backup: the work folder, the partial selection, the protocol worker with the device's
// keep-alive service answered beside it, the time limits until the transfer starts, and the
// record made from the device's folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ctime>

#include "app/catalogue.h"
#include "app/envelope.h"
#include "backup/backup_protocol.h"
#include "backup/leftovers.h"
#include "backup/record_paths.h"
#include "backup/service.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/spawn.h"
#include "device/framing.h"
#include "services/installation_proxy.h"
#include "tables/backup.h"
#include "workbench/registry.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;
using plist::Value;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Whether a run's protocol worker has stopped, and whether it is to remove the work folder then.
struct WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = true;  // until it starts
  bool removeWork = false;
};

// One event of a run, in the order the caller waits for them.
struct RunEvent {
  enum Kind { Result, Started, KeepAlive, Overall, Idle } kind;
  std::optional<Error> error;  // Result
  int code = 0;                // KeepAlive: 1 unavailable, 0 lost
};

}  // namespace

std::vector<std::string> splitBackupSelection(const std::vector<BackupItem>& selection) {
  std::vector<std::string> keys;
  for (const auto& item : selection) {
    auto [key, isSys] = sysDataKey(trimText(item.BundleId));
    if (!isSys || !tables::isSysDataKey(key)) continue;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

std::pair<std::vector<BackupItem>, bool> appContainerOf(const std::vector<BackupItem>& selection,
                                                         const std::vector<AppRecord>& records) {
  if (selection.empty() || records.empty()) return {selection, false};
  std::vector<BackupItem> out = selection;
  std::set<std::string> seen;
  std::vector<std::string> prefixes;
  for (const auto& s : selection)
    if (std::string id = trimText(s.BundleId); !id.empty()) {
      seen.insert(id);
      prefixes.push_back(id);
    }
  bool changed = false;
  for (const auto& r : records) {
    std::string id = trimText(r.bundleIdentifier);
    if (id.empty() || seen.count(id)) continue;
    for (const auto& p : prefixes)
      if (startsWith(id, p + ".")) {
        out.push_back({id, r.containerPath});
        seen.insert(id);
        changed = true;
        break;
      }
  }
  return {out, changed};
}

std::string containerFolderName(const AppRecord& record, const std::string& containerKey, const std::string& fragment) {
  plist::ValuePtr groups = record.raw ? record.raw->get(svc::kGroupContainersAttribute) : nullptr;
  if (!groups || !groups->isDict()) return "";
  std::string path;
  if (auto v = groups->get(containerKey); v && v->isString() && !v->str().empty()) path = v->str();
  else
    for (size_t i = 0; i < groups->keys().size(); ++i) {
      const auto& v = groups->values()[i];
      if (groups->keys()[i].find(fragment) != std::string::npos && v->isString() && !v->str().empty()) {
        path = v->str();
        break;
      }
    }
  path = trimText(path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return "";
  if (size_t slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
  return path.size() < 10 ? "" : path;
}

std::pair<std::vector<std::string>, bool> parseAppSelection(const std::vector<BackupItem>& selection) {
  std::vector<std::string> filter;
  bool ok = false;
  auto add = [&](const std::string& s) {
    if (!s.empty() && std::find(filter.begin(), filter.end(), s) == filter.end()) filter.push_back(s);
  };
  for (const auto& item : selection) {
    std::string id = trimText(item.BundleId);
    if (auto [key, isSys] = sysDataKey(id); isSys) {
      auto it = tables::sysDataPathRules().find(key);
      if (it == tables::sysDataPathRules().end()) continue;
      for (const auto& p : it->second)
        if (!p.empty()) {
          add(p);
          ok = true;
        }
      continue;
    }
    add(id);
    for (const auto& part : splitOn(item.Container, '/'))
      if (part.size() == 36) {
        add(part);
        ok = true;
      }
  }
  return {filter, ok};
}

std::vector<BackupItem> queryRecordApps(const fs::path& recordFolder, const std::vector<BackupItem>& selection) {
  if (recordFolder.empty() || selection.empty()) return selection;
  std::vector<BackupItem> out;
  std::set<std::string> listed, kept;
  for (const auto& s : selection) {
    std::string id = trimText(s.BundleId);
    if (id.empty() || sysDataKey(id).second) continue;
    out.push_back(s);
    listed.insert(id);
    kept.insert(id);
  }
  auto db = openManifestDB(recordFolder.string());
  if (!db) return out;
  auto st = db->prepare(svc::kQueryRecordDomains);
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    std::string domain = st->text(0);
    if (!domainMatchesSelection(domain, kept)) continue;
    std::string id = domainAppID(domain);
    if (id.empty() || !listed.insert(id).second) continue;
    out.push_back({id, ""});
  }
  return out;
}

Result<fs::path> BackupService::claimRecordName(const fs::path& deviceDir, std::string* name) {
  std::time_t t = std::chrono::system_clock::to_time_t(hooks_.now());
  std::tm local{};
  localtime_r(&t, &local);
  char base[64];
  std::strftime(base, sizeof base, svc::kRecordNameLayout, &local);
  // Two backups within a second, or a clock set back, must never reuse a record's name: the name
  // is taken only when neither the record, its tree nor a work folder of it exists, and the work
  // folder is created exclusively so that this run owns it.
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = n == 1 ? std::string(base) : std::string(base) + "-" + std::to_string(n);
    fs::path rec = deviceDir / candidate;
    std::error_code ec;
    if (fs::exists(rec, ec) || fs::exists(rec.string() + std::string(kUnbackSuffix), ec)) continue;
    fs::path work = rec.string() + std::string(svc::kWorkSuffix);
    if (::mkdir(work.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail(sysError("create the work folder " + work.string(), errno));
    }
    ::chmod(work.c_str(), 0755);
    // Marked as this run's, so that no other instance's start-up takes it for a crash's leftover.
    if (auto st = claimOperationFolder(work); !st) {
      std::error_code rm;
      fs::remove_all(work, rm);
      return fail(std::move(st).error());
    }
    *name = candidate;
    return rec;
  }
  return fail("no free record name for " + std::string(base));
}

bool BackupService::waitForDeviceReturn(const DeviceHandle& device) {
  if (hooks_.deviceStillAttached) return hooks_.deviceStillAttached(device);
  auto reg = workbench::newDeviceRegistry();
  if (!reg) return true;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) (void)hooks_.clock->sleep(Context::background(), std::chrono::milliseconds(500));
    auto list = reg->manager().List();
    if (!list) return true;
    bool present = std::any_of(list->begin(), list->end(), [&](const DeviceHandle& h) { return h.DeviceID == device.DeviceID; });
    if (!present) return false;
  }
  return true;
}

ResultEnvelope BackupService::timeoutAnswer(std::string_view messageId, const DeviceHandle& device) {
  std::string id = waitForDeviceReturn(device) ? std::string(messageId) : "backup_device_detached";
  std::string text = app::Localize(id);
  return ResultEnvelope{1, text, text};
}

void BackupService::watchBackupMessages(const Context& ctx, const DeviceHandle& device,
                                        const std::shared_ptr<Chan<int>>& codes) {
  Clock& clock = *hooks_.clock;
  Result<ServiceConnPtr> conn = fail("not opened");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (ctx.done()) return;
    conn = device.Dial(ctx, svc::kKeepAliveService);
    if (conn) break;
    log::warn("backup keep-alive service not opened",
              {{"attempt", std::to_string(attempt)}, {"error", conn.error().text()}});
    if (!clock.sleep(ctx, std::chrono::seconds(2))) return;
  }
  if (!conn) {
    if (!ctx.done()) (void)codes->trySend(1);
    return;
  }
  Stream& s = **conn;
  CancelHook closer = ctx.onCancel([&s] { (void)s.close(); });
  auto lost = [&](const Error& e) {
    if (ctx.done()) return;
    log::warn("backup keep-alive connection lost", {{"error", e.text()}});
    (void)codes->trySend(0);
  };
  for (;;) {
    if (ctx.done()) break;
    // Deadlines on the service's clock, so a test's fake clock drives them.
    Timer readLimit = clock.at(clock.now() + std::chrono::seconds(90), [&s] { (void)s.close(); });
    auto msg = PlistFramer::DecodeMap(s);
    readLimit.cancel();
    if (!msg) {
      lost(msg.error());
      break;
    }
    if ((*msg)->getString(svc::kKeyCommand) != svc::kMarco) continue;
    Timer writeLimit = clock.at(clock.now() + std::chrono::seconds(10), [&s] { (void)s.close(); });
    auto st = PlistFramer::EncodeTree(s, Value::dict({{svc::kKeyCommand, svc::kPolo}}));
    writeLimit.cancel();
    if (!st) {
      lost(st.error());
      break;
    }
  }
  closer.reset();
  (void)s.close();
}

ResultEnvelope BackupService::BackupFromDevice(bool flag, const nlohmann::ordered_json& selection) {
  std::vector<BackupItem> items;
  if (!selection.is_null()) {
    auto decoded = json::decode<std::vector<BackupItem>>(selection);
    if (!decoded) return app::TranslateError(decoded.error());
    items = std::move(*decoded);
  }
  return backupFromDevice(flag, std::move(items));
}

ResultEnvelope BackupService::backupFromDevice(bool flag, std::vector<BackupItem> selection) {
  ScopedOperation scope(*this);
  Operation& op = scope.op;

  auto devR = workbench::currentDevice(op.ctx);
  if (!devR) return app::TranslateError(devR.error());
  DeviceHandle dev = *devR;

  auto folder = deviceFolderOf(backupRoot(), dev.UDID);
  if (!folder) return app::TranslateError(folder.error());
  fs::path deviceDir = *folder;
  if (auto st = ensureDir(deviceDir, 0755); !st) return app::TranslateError(st.error());
  std::string name;
  auto recR = claimRecordName(deviceDir, &name);
  if (!recR) return app::TranslateError(recR.error());
  fs::path recordDir = *recR;
  fs::path workDir = recordDir.string() + std::string(svc::kWorkSuffix);
  fs::path deviceFolder = workDir / dev.UDID;
  // Only what this run made goes: its own work folder (on success emptied by the rename that makes
  // the record). The protocol worker may still be writing into it after a time-out closed its
  // session: the folder goes once the worker has stopped, and when that takes longer than the
  // bound, the worker removes it itself as it ends.
  auto worker = std::make_shared<WorkerEnd>();
  struct Cleanup {
    fs::path work;
    std::shared_ptr<WorkerEnd> worker;
    std::chrono::milliseconds wait;
    ~Cleanup() {
      std::unique_lock lock(worker->mu);
      if (!worker->cv.wait_for(lock, wait, [this] { return worker->ended; })) {
        worker->removeWork = true;
        log::warn("backup: the protocol worker has not stopped; it removes the work folder when it does",
                  {{"path", work.string()}});
        return;
      }
      lock.unlock();
      std::error_code ec;
      fs::remove_all(work, ec);
    }
  } cleanup{workDir, worker, hooks_.letGoWait};

  const std::vector<BackupItem> asReceived = selection;
  std::vector<std::string> keys = splitBackupSelection(selection);
  std::vector<tables::BackupExtraItem> extras;
  for (const auto& k : keys)
    if (auto it = tables::backupExtraItems().find(k); it != tables::backupExtraItems().end()) extras.push_back(it->second);
  std::vector<std::string> extraFolders;

  if (!selection.empty()) {
    Context ipCtx = op.ctx.withTimeout(std::chrono::seconds(20), *hooks_.clock);
    CancelOnExit ipDone(ipCtx);
    auto ip = newInstallProxyClient(ipCtx, dev);
    if (!ip) {
      log::warn("partial backup: installation proxy not opened", {{"error", ip.error().text()}});
    } else {
      if (auto apps = (*ip)->Browse(ipCtx, "", false); !apps)
        log::warn("partial backup: apps not listed", {{"error", apps.error().text()}});
      else
        selection = appContainerOf(selection, *apps).first;
      for (const auto& x : extras) {
        auto rec = (*ip)->Lookup(ipCtx, x.bundleId);
        if (!rec) {
          log::warn("partial backup: app not found", {{"bundleId", x.bundleId}, {"error", rec.error().text()}});
          continue;
        }
        if (std::string folder = containerFolderName(*rec, x.containerKey, x.containerKeyFragment); !folder.empty())
          extraFolders.push_back(folder);
      }
      (void)(*ip)->Close();
    }
    workbench::fillDeviceSerialNumber(op.ctx, &dev);
    if (auto st = writeBackupInfoPlist(dev, deviceFolder, selection); !st) return app::TranslateError(st.error());
  }

  Context child = op.ctx.withCancel();
  CancelOnExit childDone(child);
  Context watcherCtx = child.withCancel();
  auto events = std::make_shared<Chan<RunEvent>>(16);
  auto codes = std::make_shared<Chan<int>>(1);
  auto started = std::make_shared<std::atomic<bool>>(false);

  auto [filter, filtered] = parseAppSelection(selection);
  if (filtered) filter.insert(filter.end(), extraFolders.begin(), extraFolders.end());
  {
    std::lock_guard lock(workersMu_);
    workers_ += 2;
  }
  {
    std::lock_guard lock(worker->mu);
    worker->ended = false;
  }
  uint64_t opId = op.id;
  Context opCtx = op.ctx;
  spawn("backup protocol", [this, opId, opCtx, dev, workDir, filter, filtered, flag, events, started, worker] {
    std::optional<Error> result;
    auto client = dialBackupClient(opCtx, dev, workDir.string());
    if (!client) {
      result = client.error();
    } else {
      std::shared_ptr<BackupClient> c(std::move(*client));
      if (!attachActiveClient(opId, c)) {
        result = Error(operationSuperseded);
      } else {
        if (filtered) c->SetUploadFilter(filter);
        auto st = c->Backup(flag, [this, events, started](double pct) {
          if (!started->exchange(true)) (void)events->trySend({RunEvent::Started, {}, 0});
          emit(kBackupRateEvent, pct);
        });
        if (!st) result = st.error();
      }
    }
    (void)events->trySend({RunEvent::Result, std::move(result), 0});
    if (hooks_.protocolWorkerEnding) hooks_.protocolWorkerEnding(workDir);
    bool removeWork = false;
    {
      std::lock_guard lock(worker->mu);
      worker->ended = true;
      removeWork = worker->removeWork;
    }
    worker->cv.notify_all();
    if (removeWork) {
      std::error_code ec;
      fs::remove_all(workDir, ec);
    }
    workerDone();
  });
  spawn("backup keep-alive", [this, watcherCtx, dev, codes, events] {
    watchBackupMessages(watcherCtx, dev, codes);
    if (auto c = codes->tryRecv()) (void)events->trySend({RunEvent::KeepAlive, {}, *c});
    workerDone();
  });

  Clock& clock = *hooks_.clock;
  Timer overall = clock.at(clock.now() + std::chrono::minutes(20), [events] { (void)events->trySend({RunEvent::Overall, {}, 0}); });
  Timer idle;
  std::optional<Error> result;
  for (;;) {
    auto ev = events->recv();
    if (!ev) return backupErrorResponse(ev.error());
    if (ev->kind == RunEvent::Result) {
      watcherCtx.cancel();
      result = std::move(ev->error);
      break;
    }
    if (ev->kind == RunEvent::Started) {
      watcherCtx.cancel();
      overall.cancel();
      idle.cancel();
      for (;;) {
        auto next = events->recv();
        if (!next) return backupErrorResponse(next.error());
        if (next->kind == RunEvent::Result) {
          result = std::move(next->error);
          break;
        }
      }
      break;
    }
    std::string_view timeoutId;
    if (ev->kind == RunEvent::Overall) timeoutId = "backup_timeout_no_progress";
    else if (ev->kind == RunEvent::Idle) timeoutId = "backup_timeout_keepalive_unavailable";
    else if (ev->kind == RunEvent::KeepAlive && ev->code == 1) {
      idle = clock.at(clock.now() + std::chrono::seconds(60), [events] { (void)events->trySend({RunEvent::Idle, {}, 0}); });
      continue;
    } else if (ev->kind == RunEvent::KeepAlive) {
      timeoutId = "backup_timeout_keepalive_lost";
    }
    if (!timeoutId.empty()) {
      watcherCtx.cancel();
      op.ctx.cancel();
      endBackupOperation(op.id);
      return timeoutAnswer(timeoutId, dev);
    }
  }

  if ((result && result->is(operationSuperseded)) || op.ctx.done()) return backupErrorResponse(Error(operationSuperseded));
  if (result) return backupErrorResponse(*result);

  // The record's own files go into the device folder first; renaming it is the last step, so a
  // record is listed only once it is whole.
  std::vector<BackupItem> apps = queryRecordApps(deviceFolder, selection);
  if (auto st = writeAppList(deviceFolder, apps); !st) return app::TranslateError(st.error());
  std::vector<std::string> storedKeys = splitBackupSelection(asReceived);
  std::string kind = asReceived.empty() ? std::string(kKindFull) : std::string(kKindPartial);
  if (!storedKeys.empty())
    if (auto st = writeCategories(deviceFolder, storedKeys); !st) return app::TranslateError(st.error());
  if (auto st = writeRecordMeta(deviceFolder, kind, storedKeys); !st) return app::TranslateError(st.error());
  if (::renameat2(AT_FDCWD, deviceFolder.c_str(), AT_FDCWD, recordDir.c_str(), RENAME_NOREPLACE) != 0)
    return app::TranslateError(sysError("move the backup into " + recordDir.string(), errno));
  return app::success(nlohmann::ordered_json{{"RecordPath", recordDir.string()}});
}

void BackupService::workerDone() {
  std::lock_guard lock(workersMu_);
  if (--workers_ == 0) workersCv_.notify_all();
}

}  // namespace tovrax::backup
