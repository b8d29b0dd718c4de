#include "workbench/console_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "app/entry.h"
#include "base/log.h"
#include "base/spawn.h"
#include "platform/process_info.h"
#include "workbench/console_lines.h"
#include "workbench/file_copy.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"
#include "workspace/owners.h"

namespace tovrax::workbench {

namespace fs = std::filesystem;
using app::ResultEnvelope;
using app::TranslateError;

namespace {

// The console's mirror of what it streams. Writes and the close may come from several threads
// (the reader worker, the output handler, a watcher, the failed start).
struct LogFile {
  std::mutex mu;
  int fd = -1;
  std::string path;

  Status write(std::string_view text) {
    std::lock_guard lock(mu);
    if (fd < 0) return fail("console log: file closed");
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("console log: write", errno));
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }
  void close() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};
using LogFilePtr = std::shared_ptr<LogFile>;

Result<LogFilePtr> openLogFile(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error("console log: create " + dir + ": " + ec.message()));
  // Others may read what the device logged, nobody else may write it.
  ::chmod(dir.c_str(), 0755);
  auto f = std::make_shared<LogFile>();
  f->path = (fs::path(dir) / name).string();
  f->fd = ::open(f->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f->fd < 0) return fail(sysError("console log: open " + f->path, errno));
  return f;
}

// What the page gets for a launched app: the new process under the bundle id's last part.
Json launchedProcess(const std::string& bundleId, uint64_t pid) {
  dtx::ProcessInfo p;
  p.IsApplication = false;
  p.Name = bundleId.substr(bundleId.rfind('.') == std::string::npos ? 0 : bundleId.rfind('.') + 1);
  p.Pid = pid;
  return json::encode(p);
}

bool isStaleConsoleLog(const fs::path& path, const std::string& name) {
  if (auto pid = workspace::parseSessionPid(name)) {
    if (*pid == platform::currentPid()) return true;
    return !workspace::isSameLiveProcess(*pid);
  }
  return workspace::fileAge(path, kConsoleLogStaleAge);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

ResultEnvelope failed(std::string_view what, const Error& e) {
  log::error(what, {{"error", e}});
  return TranslateError(e);
}

// The failure answer of a fault caught in a bound call: the page's general text, the fault raw.
ResultEnvelope faultEnvelope(std::string_view what) {
  log::error("console: fault", {{"error", what}});
  return TranslateError(Error("console failed: " + std::string(what)));
}

}  // namespace

std::string consoleLogFileName(std::chrono::system_clock::time_point when, int64_t pid) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  char name[96];
  std::snprintf(name, sizeof name, "%s%s%03d-p%lld%s", std::string(kConsoleLogPrefix).c_str(), stamp,
                static_cast<int>(ms), static_cast<long long>(pid), std::string(kConsoleLogSuffix).c_str());
  return name;
}

bool isConsoleLogFileName(std::string_view name) {
  return name.starts_with(kConsoleLogPrefix) && name.ends_with(kConsoleLogSuffix);
}

void cleanupConsoleLogs(const std::string& keepPath) {
  std::string dir = app::tempDataDir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::string keep = keepPath.empty() ? "" : lower(fs::path(keepPath).lexically_normal().filename().string());
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    if (!isConsoleLogFileName(name) || lower(name) == keep) continue;
    if (!isStaleConsoleLog(it->path(), name)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) ++removed;
    else if (rec) log::warn("console log clean-up: cannot remove", {{"file", name}, {"error", rec.message()}});
  }
  if (removed > 0) log::info("console logs removed", {{"count", removed}, {"keep", keep}});
}

struct ConsoleState {
  // The filters, replaced by the page and read for every line.
  mutable std::shared_mutex filterMu;
  std::string key, pid;

  // The running console and watch.
  mutable std::mutex mu;
  std::string currentLog;
  std::optional<Context> console;
  std::optional<Context> watch;
  uint64_t watchId = 0;

  std::function<void(std::string_view, const Json&)> emit;
  std::function<void()> faultHook;
  Clock* clock = &systemClock();
  LaunchWaits waits;

  void setFilters(const std::string& k, const std::string& p) {
    std::unique_lock lock(filterMu);
    key = k;
    pid = p;
  }
  void setPidFilter(const std::string& p) {
    std::unique_lock lock(filterMu);
    pid = p;
  }
  std::pair<std::string, std::string> filters() const {
    std::shared_lock lock(filterMu);
    return {key, pid};
  }
  void send(std::string_view event, const Json& value) const {
    if (emit) emit(event, value);
    else if (auto* ctx = app::appContext()) ctx->emit(event, value);
  }
};

namespace {

// One started console: its reader feeds the page until the context ends or the stream does.
void consoleReaderLoop(std::shared_ptr<ConsoleState> st, LogFilePtr file, std::shared_ptr<SyslogRelayReader> reader,
                       Context ctx) {
  app::recoverAndLog("console reader", [&] {
    // A stop or a newer start closes the stream, which ends a pending read.
    CancelHook hook = ctx.onCancel([reader] { (void)reader->Close(); });
    LineBatcher b;
    b.next = [reader] { return reader->Next(); };
    b.keep = [st](const std::string& line) {
      auto [key, pid] = st->filters();
      return lineMatchesFilters(line, key, pid);
    };
    b.write = [file](const std::string& line) { return file->write(line); };
    b.emit = [st](const std::vector<std::string>& lines) { st->send(kEventConsoleMessage, Json(lines)); };
    b.interrupt = [reader] { (void)reader->Close(); };
    b.clock = st->clock;
    Status result = batchLines(b);
    file->close();
    (void)reader->Close();
    if (!result) {
      log::error("console: log file write failed", {{"error", result.error()}});
      st->send(kEventConsoleError, Json(app::Localize(kConsoleWriteFailId)));
    } else if (!ctx.done()) {
      log::warn("console: device log ended");
      st->send(kEventConsoleError, Json(app::Localize(kConsoleDisconnectedId)));
    }
  });
  file->close();
}

}  // namespace

ConsoleService::ConsoleService() : st_(std::make_shared<ConsoleState>()) {}

ConsoleService::~ConsoleService() {
  std::lock_guard lock(st_->mu);
  if (st_->console) st_->console->cancel();
  if (st_->watch) st_->watch->cancel();
}

void ConsoleService::setEmitter(std::function<void(std::string_view, const Json&)> emit) { st_->emit = std::move(emit); }
void ConsoleService::setClock(Clock& clock) { st_->clock = &clock; }
void ConsoleService::setLaunchWaits(LaunchWaits waits) { st_->waits = waits; }
void ConsoleService::setFaultHookForTest(std::function<void()> hook) { st_->faultHook = std::move(hook); }

std::string ConsoleService::currentLogPath() const {
  std::lock_guard lock(st_->mu);
  return st_->currentLog;
}

ResultEnvelope ConsoleService::StartConsoleListener(const std::string& app, const std::string& pid,
                                                    const std::string& key, bool isLog) {
  try {
    return start(app, pid, key, isLog);
  } catch (...) {
    return faultEnvelope(panicText());
  }
}

ResultEnvelope ConsoleService::start(const std::string& bundleId, const std::string& pid, const std::string& key,
                                     bool isLog) {
  auto st = st_;
  if (st->faultHook) st->faultHook();
  if (auto s = requireSelectedDevice(); !s) return TranslateError(s.error());
  st->setFilters(key, pid);
  Context ctx = Context::background().withCancel();
  {
    std::lock_guard lock(st->mu);
    if (st->console) st->console->cancel();
    st->console = ctx;
  }
  auto file = openLogFile(app::tempDataDir(),
                          consoleLogFileName(std::chrono::system_clock::now(), platform::currentPid()));
  if (!file) {
    ctx.cancel();
    return failed("console: cannot open the log file", file.error());
  }
  LogFilePtr log = *file;
  // Until the start commits, every way out closes and deletes the file.
  bool committed = false;
  struct DropUncommitted {
    bool& committed;
    LogFilePtr log;
    ~DropUncommitted() {
      if (committed) return;
      log->close();
      std::error_code ec;
      fs::remove(log->path, ec);
    }
  } drop{committed, log};
  // A later start or a stop that came in meanwhile wins: this one then does not commit.
  auto commit = [&] {
    std::lock_guard lock(st->mu);
    if (ctx.done()) return false;
    committed = true;
    st->currentLog = log->path;
    cleanupConsoleLogs(log->path);
    return true;
  };
  auto cancelWith = [&](std::string_view what, const Error& e) {
    ctx.cancel();
    return failed(what, e);
  };

  log::info("console: starting", {{"app", bundleId}, {"isLog", isLog}});
  auto handle = currentDevice(ctx);
  if (!handle) return cancelWith("console: no device", handle.error());

  if (!bundleId.empty() && !isLog) {
    // The app's own output: no device log, no filters.
    auto dev = connectDeveloperServices(ctx, *handle);
    if (!dev) return cancelWith("console: no developer tools", dev.error());
    auto opened = std::make_shared<DevToolsOpened>(std::move(*dev));
    auto pc = dtx::openProcessControl(*opened->conn);
    if (!pc) {
      opened->close();
      return cancelWith("console: no process control", pc.error());
    }
    std::shared_ptr<dtx::ProcessControl> control = std::move(*pc);
    auto newPid = relaunchApp(ctx, *handle, *opened->conn, *control, bundleId, st->waits);
    if (!newPid) {
      opened->close();
      return cancelWith("console: launch failed", newPid.error());
    }
    // The connection and the file live until the console ends.
    spawn("console output", [ctx, opened, control, log] {
      ctx.wait();
      if (opened->close) opened->close();
      log->close();
    });
    auto outMu = std::make_shared<std::mutex>();
    control->setProcessOutputHandler([st, log, outMu](uint64_t, const std::string& text) {
      std::lock_guard lock(*outMu);
      if (log->write(text)) st->send(kEventConsoleMessage, Json(std::vector<std::string>{text}));
    });
    if (auto s = control->StartObservingPid(*newPid); !s) return cancelWith("console: cannot observe the app", s.error());
    if (ctx.done() || !commit()) return TranslateError(Error(errConsoleSuperseded));
    st->setPidFilter(std::to_string(*newPid));
    return app::success(launchedProcess(bundleId, *newPid));
  }

  auto syslog = connectSyslog(ctx, *handle);
  if (!syslog) return cancelWith("console: no device log", syslog.error());
  std::shared_ptr<SyslogRelayReader> reader = std::move(syslog->reader);

  std::optional<uint64_t> launched;
  if (!bundleId.empty()) {
    // The device log of a freshly launched app.
    auto dev = connectDeveloperServices(ctx, *handle);
    if (!dev) {
      (void)reader->Close();
      return cancelWith("console: no developer tools", dev.error());
    }
    Result<uint64_t> newPid = fail("console: no process control");
    if (auto pc = dtx::openProcessControl(*dev->conn)) newPid = relaunchApp(ctx, *handle, *dev->conn, **pc, bundleId, st->waits);
    else newPid = fail(pc.error());
    if (dev->close) dev->close();
    if (!newPid) {
      (void)reader->Close();
      return cancelWith("console: launch failed", newPid.error());
    }
    launched = *newPid;
  }
  if (!commit()) {
    (void)reader->Close();
    return TranslateError(Error(errConsoleSuperseded));
  }
  if (launched) st->setPidFilter(std::to_string(*launched));
  spawn("console reader", [st, log, reader, ctx] { consoleReaderLoop(st, log, reader, ctx); });
  if (launched) return app::success(launchedProcess(bundleId, *launched));
  return app::success();
}

ResultEnvelope ConsoleService::ChangeKeyOrPid(const std::string& key, const std::string& pid) {
  st_->setFilters(key, pid);
  return app::success();
}

ResultEnvelope ConsoleService::LogListenerClose() {
  std::optional<Context> running;
  {
    std::lock_guard lock(st_->mu);
    running = std::move(st_->console);
    st_->console.reset();
  }
  if (running) running->cancel();
  return app::success();
}

ResultEnvelope ConsoleService::ExportLog(const std::string& target) {
  std::string path = currentLogPath();
  if (path.empty()) return TranslateError(Error(errConsoleNoLog));
  if (auto s = copyFile(path, target); !s) return failed("console: export failed", s.error());
  return app::success();
}

ResultEnvelope ConsoleService::GetMiniProgramId(int64_t seconds) {
  try {
    return watchPairs(seconds);
  } catch (...) {
    return faultEnvelope(panicText());
  }
}

ResultEnvelope ConsoleService::watchPairs(int64_t seconds) {
  auto st = st_;
  if (st->faultHook) st->faultHook();
  log::info("console: watching for process pairs", {{"seconds", seconds}});
  Context bg = Context::background();
  auto handle = currentDevice(bg);
  if (!handle) return failed("console: no device", handle.error());
  Context ctx = bg.withCancel();
  uint64_t id;
  {
    std::lock_guard lock(st->mu);
    if (st->watch) st->watch->cancel();
    st->watch = ctx;
    id = ++st->watchId;
  }
  struct EndWatch {
    std::shared_ptr<ConsoleState> st;
    uint64_t id;
    Context ctx;
    ~EndWatch() {
      {
        std::lock_guard lock(st->mu);
        if (st->watchId == id) st->watch.reset();
      }
      ctx.cancel();
    }
  } end{st, id, ctx};
  auto syslog = connectSyslog(ctx, *handle);
  if (!syslog) return failed("console: no device log", syslog.error());
  std::shared_ptr<SyslogRelayReader> reader = std::move(syslog->reader);
  Timer timeUp = st->clock->at(st->clock->now() + std::chrono::seconds(std::max<int64_t>(seconds, 0)),
                               [ctx] { ctx.cancel(); });
  CancelHook hook = ctx.onCancel([reader] { (void)reader->Close(); });
  Json pairs = Json::array();
  for (;;) {
    auto line = reader->Next();
    if (!line) {
      if (ctx.done()) return app::success(std::move(pairs));
      return failed("console: device log failed", line.error());
    }
    if (auto pair = parentPairOf(firstLineOf(*line))) pairs.push_back(Json{{"pid", pair->first}, {"ppid", pair->second}});
  }
}

ResultEnvelope ConsoleService::MiniProgramIdListenerClose() {
  std::optional<Context> running;
  {
    std::lock_guard lock(st_->mu);
    running = st_->watch;
  }
  if (running) running->cancel();
  return app::success();
}

}  // namespace tovrax::workbench
