/*
 * Turns what the device's developer-tool services deliver into samples for the recording and
 * events for the page. A start method reads its kind's generation and passes it to a run function,
 * which opens a DeviceSession, starts one service and hands the loop to a worker; the energy loop
 * stays on the caller. Streaming loops fold incoming values into local state through nextOrTick
 * and publish that state when the Ticker is due, while frame statistics leave as trace events
 * arrive. Loops end when isListenerStopped denies their generation. What workers share is the
 * MonitorService, above all its Recording, edited inside withRecording, and its listenerGroup,
 * joined before a worker starts.
 */
#include "monitor/listeners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "app/entry.h"
#include "base/chan.h"
#include "base/log.h"
#include "dtx/coreprofile.h"
#include "dtx/device_info.h"
#include "dtx/dtx_protocol.h"
#include "dtx/energy.h"
#include "dtx/gpu.h"
#include "dtx/network_monitor.h"
#include "dtx/screenshot.h"
#include "dtx/sysmon.h"
#include "monitor/monitor_protocol.h"
#include "workbench/process_apps.h"
#include "workbench/registry.h"
#include "workbench/service_open.h"
#include "workspace/session.h"

namespace tovrax::monitor {

namespace fs = std::filesystem;
namespace p = protocol;

namespace {

// The text of a folder the page named that is no session folder of the workspace.
constexpr const char* kFolderRefusedText = "monitor_folder_invalid";
// The system monitor's update value for the listeners.
constexpr int64_t kSysmonUpdate = 10;
// Bounds only the wait for the first process list, which holds up the system worker before its
// loop.
constexpr auto kProcessReadTimeout = std::chrono::seconds(10);
// Smallest gap between two background refreshes of the process table, however many unknown pids
// turn up meanwhile.
constexpr auto kProcessRefreshSpacing = std::chrono::seconds(30);

// One listener's device: its handle and developer-tools connection, closed when the last holder
// lets go (a late worker of the listener may still hold it).
struct DeviceSession {
  DeviceHandle handle;
  workbench::DevToolsOpened dev;
  ~DeviceSession() {
    // Tested because openDevice creates the session before it connects: when connecting fails, the
    // session is destroyed with dev not yet filled.
    if (dev.close) dev.close();
  }
  // Valid once openDevice has filled dev. Services opened on this connection need it alive, which
  // is why the workers capture the session pointer next to their monitor.
  dtx::DevToolsConnection& conn() { return *dev.conn; }
};
using DeviceSessionPtr = std::shared_ptr<DeviceSession>;

// Builds a new session on each call, so listeners get separate connections. TRY returns a missing
// selection or handle to the caller at once. The connection error is logged here, and callers go
// on to translate whatever error comes back.
Result<DeviceSessionPtr> openDevice(std::string_view service) {
  TRY(workbench::requireSelectedDevice());
  log::info("monitor listener starting", {{"service", service}});
  auto s = std::make_shared<DeviceSession>();
  s->handle = TRY(workbench::currentDevice(Context::background()));
  auto dev = workbench::connectDeveloperServices(Context::background(), s->handle);
  if (!dev) {
    log::error("monitor developer services failed", {{"service", service}, {"error", dev.error()}});
    return fail(std::move(dev).error());
  }
  s->dev = std::move(*dev);
  return s;
}

// Logs and translates in one step for failures after the device was opened or while arguments are
// checked. For example, failed("gpu", "GPU start", e) logs "monitor GPU start failed" and returns
// the translated error as the answer.
ResultEnvelope failed(std::string_view service, std::string_view what, const Error& e) {
  log::error(std::string("monitor ") + std::string(what) + " failed", {{"service", service}, {"error", e}});
  return app::TranslateError(e);
}

// Ticks on the service's clock: due once the next tick time has come; missed ticks are skipped.
class Ticker {
 public:
  // The first tick is due one full period after construction, so a loop has that long to gather
  // its first values.
  Ticker(Clock& c, Duration period) : clock_(c), period_(period), next_(c.now() + period) {}
  TimePoint next() const { return next_; }
  bool due() const { return clock_.now() >= next_; }
  // Returns the scheduled time, not the current one, and moves next_ past now in whole periods.
  // With a period of 1 s, next_ at 5.0 and the clock at 7.3, it returns 5.0 and sets next_ to 8.0.
  // Call it once due() holds, and with a positive period, as the loop advances by nothing else.
  TimePoint fire() {
    TimePoint t = next_;
    while (next_ <= clock_.now()) next_ += period_;
    return t;
  }

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

// Waits for the next value of ch until the next tick. The answer: a value, or none on a tick
// deadline; closed is set once the channel is closed and drained.
template <class T>
std::optional<T> nextOrTick(Chan<T>& ch, const Context& ctx, Ticker& ticker, Clock& clock, bool& closed) {
  // The tick time becomes the deadline of the wait, so a silent service can't delay a tick. The
  // derived context also ends with ctx; the callers find that out from ctx.done() in their loop
  // condition.
  Context wait = ctx.withDeadline(ticker.next(), clock);
  CancelOnExit release(wait);
  auto v = ch.recv(wait);
  if (v) return std::move(*v);
  // The size test lets values still queued in a closed channel be read before the caller leaves
  // its loop. The flag is only ever set to true here, so callers pass a new false each round.
  if (ch.closed() && ch.size() == 0) closed = true;
  return std::nullopt;
}

std::vector<uint64_t> toPids(const std::vector<int64_t>& pids) {
  std::vector<uint64_t> out;
  for (int64_t v : pids) out.push_back(uint64_t(v));
  return out;
}

// Shared by the system worker and the derived energy path, so both see rows with the same
// attribute names as keys. A sample without processes gives an empty array, not null.
Json processRowsOf(const dtx::SystemSample& s) {
  Json rows = Json::array();
  for (const auto& r : s.Processes) {
    Json row = Json::object();
    for (const auto& [k, v] : r) row[k] = archiveToJson(v);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---------- system

std::optional<ProcessTable> readProcessRows(const Context& ctx, const DeviceSessionPtr& ds) {
  auto info = dtx::openDeviceInfoService(ds->conn());
  if (!info) {
    log::warn("monitor process list failed", {{"error", info.error()}});
    return std::nullopt;
  }
  // The list request takes no context, so a cancelled ctx doesn't reach it; a caller that can't
  // wait for long has to bound the wait itself. A failure is logged as a warning and answered with
  // no table, which lets the system listener go on without app names.
  auto procs = (*info)->ProcessList();
  if (!procs) {
    log::warn("monitor process list failed", {{"error", procs.error()}});
    return std::nullopt;
  }
  Json mapped = workbench::mapProcessesToApps(ctx, &ds->handle, *procs);
  return processTableOf(mapped);
}

// Blocks its caller despite the name: the read runs on another worker and this method waits for
// the result until the timeout. The reader holds its own references to the slot and the session,
// so after a timeout it can still finish, and its late result goes away with the slot.
std::optional<ProcessTable> refreshProcessListAsync(const Context& ctx, const DeviceSessionPtr& ds) {
  auto slot = std::make_shared<Chan<std::optional<ProcessTable>>>(1);
  Context child = ctx.withTimeout(kProcessReadTimeout);
  CancelOnExit release(child);
  app::goSafe("monitor-process-list", [slot, child, ds] { (void)slot->trySend(readProcessRows(child, ds)); });
  auto r = slot->recv(child);
  if (!r) {
    // The "10s" is plain text, so it has to change together with kProcessReadTimeout.
    log::warn("monitor process list did not come in time", {{"timeout", "10s"}});
    return std::nullopt;
  }
  // Two layers of absence meet here: r tells whether an answer arrived in time, the optional
  // inside it whether the read succeeded.
  return std::move(*r);
}

// All that the worker needs, copied into it. The service is held by reference and must outlive the
// worker; ds keeps the connection open for mon.
struct SystemRun {
  MonitorService& svc;
  DeviceSessionPtr ds;
  std::shared_ptr<dtx::SystemMonitor> mon;
  Context ctx;
  uint64_t gen;
  bool record;
  std::shared_ptr<Chan<dtx::SystemSamplePtr>> samples;
};

void systemWorker(SystemRun run) {
  // Declared first and therefore destroyed after end, so the group hears of the worker's end only
  // when the context is cancelled and the monitor was told to stop.
  GroupDone done{run.svc.listenerGroup()};
  struct End {
    SystemRun& r;
    ~End() {
      r.ctx.cancel();
      (void)r.mon->Stop();
    }
  } end{run};
  Clock& clock = run.svc.clock();
  // Starts before the process list is read. If that read takes several periods, the first round
  // fires once, finds nothing fresh and thereby skips the missed ticks.
  Ticker ticker(clock, run.svc.tick());
  std::optional<ProcessTable> table = refreshProcessListAsync(run.ctx, run.ds);
  // One place is enough: refreshing allows a single reader at a time, so its trySend finds the
  // channel empty.
  auto refreshed = std::make_shared<Chan<std::optional<ProcessTable>>>(1);
  TimePoint lastRefresh = clock.now();
  bool refreshing = false, fresh = false;
  CpuRecord cpu;
  Counters counters;
  Json rows = Json::array();
  RateTracker rates;
  while (!run.svc.isListenerStopped(kSystemKind, run.gen) && !run.ctx.done()) {
    // Polls without waiting. A failed refresh arrives as an empty optional: the old table stays in
    // use, but refreshing is cleared so that a later sample can ask again.
    if (auto t = refreshed->tryRecv()) {
      if (*t) table = std::move(*t);
      refreshing = false;
    }
    // The tick is tested before receiving, so a steady stream of samples can't hold back
    // publishing.
    if (ticker.due()) {
      TimePoint at = ticker.fire();
      // Nothing arrived since the last published sample, so the tick passes without a repeat of
      // old figures.
      if (!fresh) continue;
      // Uses scheduled tick times, so the spans between updates are whole periods. Skipped ticks
      // don't update the rates: after samples at 5.0 and 7.0 the span is 2 s, even if the worker
      // woke at 7.02.
      auto [readRate, writeRate] = rates.update(at, counters);
      Json sample = buildSystemSample(run.svc.unixNow(), cpu, counters, rows, readRate, writeRate);
      // Without record the page still gets its event; only the recording is left alone.
      if (run.record) {
        run.svc.appendMonitorRecord("system", normalizeSysmonProcessTable(sample));
        if (auto kept = collectProcessRows(sample))
          run.svc.withRecording([&](Recording& r) { r.lastProcessRows = std::move(kept); });
      }
      run.svc.emitEvent(p::kSystemEvent, sample);
      fresh = false;
      continue;
    }
    bool closed = false;
    auto s = nextOrTick(*run.samples, run.ctx, ticker, clock, closed);
    if (closed) break;
    if (!s || !*s) continue;
    const dtx::SystemSample& sample = **s;
    const auto& c = sample.SystemCPU;
    // A message may lack CPU figures, which shows as zero loads and no per-CPU list. The last
    // known cpu is then kept instead of being overwritten with zeros.
    if (c.TotalLoad != 0 || c.UserLoad != 0 || c.SystemLoad != 0 || c.NiceLoad != 0 || !c.PerCPU.empty()) {
      cpu = {c.TotalLoad, c.UserLoad, c.SystemLoad, c.NiceLoad, Json::array()};
      for (const auto& v : c.PerCPU) cpu.perCpu.push_back(archiveToJson(v));
      fresh = true;
    }
    if (!c.PerCPU.empty() && run.record)
      run.svc.withRecording([n = int(c.PerCPU.size())](Recording& r) { r.deviceCpuCount = n; });
    if (!sample.System.empty()) {
      // Merges by key, so counters missing from a message keep their last value: {a: 1, b: 2}
      // followed by {b: 3} leaves {a: 1, b: 3}.
      for (const auto& [k, v] : sample.System) counters[k] = v;
      fresh = true;
    }
    if (!sample.Processes.empty()) {
      Json got = processRowsOf(sample);
      // Has to come before the unknown-pid test below, which looks at the table as adoption left
      // it.
      if (table) adoptNewPids(*table, got);
      // The cheap conditions come first and the pid scan last. After a refresh at 100 s, an
      // unknown pid seen at 112 s waits for a sample at 130 s or later. With no table the test
      // runs against an empty one, so a failed first read can be made up for.
      if (!refreshing && clock.now() - lastRefresh >= kProcessRefreshSpacing &&
          hasUnknownPid(table ? *table : ProcessTable{}, got)) {
        lastRefresh = clock.now();
        refreshing = true;
        // Reads on another worker so that sampling goes on meanwhile. It captures copies of the
        // context and the session, since it may outlast systemWorker and its run.
        app::goSafe("monitor-process-refresh",
                    [refreshed, ctx = run.ctx, ds = run.ds] { (void)refreshed->trySend(readProcessRows(ctx, ds)); });
      }
      // Replaces the former rows instead of adding to them, so the next sample describes the
      // latest process message.
      rows = mergeProcessRows(got, table ? &*table : nullptr);
      fresh = true;
    }
  }
}

// ---------- the energy service as the source choice sees it

struct DeviceEnergySampler : EnergySampler {
  // Puts the energy monitor behind the EnergySampler interface that chooseEnergySource works with.
  // It holds a reference, so the monitor has to outlive it.
  explicit DeviceEnergySampler(dtx::EnergyMonitor& m) : m(m) {}
  Status start(const std::vector<uint64_t>& pids) override { return m.StartSampling(pids); }
  Status stop(const std::vector<uint64_t>& pids) override { return m.StopSampling(pids); }
  // Passes on which keys the reply has and drops the values; a failed sample is returned as an
  // error, not as an empty list.
  Result<std::vector<std::string>> sampleKeys(const std::vector<uint64_t>& pids) override {
    auto r = TRY(m.Sample(pids));
    std::vector<std::string> keys;
    for (const auto& [k, _] : r) keys.push_back(k);
    return keys;
  }
  dtx::EnergyMonitor& m;
};

// The per-process members of a direct sample, keyed by the decimal pid.
Json energyMembers(const plist::ArchiveDict& reply) {
  Json out = Json::object();
  for (const auto& [k, v] : reply) {
    // Brings both key spellings to one form: "uint64{412}" and "412" become the member "412". A
    // key with no number in it is kept as it is.
    auto pid = parseUintValue({k});
    out[pid.empty() ? k : std::to_string(pid.front())] = archiveToJson(v);
  }
  return out;
}

// Sleeps until the next tick; false once the kind was stopped.
bool awaitTick(MonitorService& svc, int kind, uint64_t gen, Ticker& ticker) {
  Clock& clock = svc.clock();
  while (!ticker.due()) {
    if (svc.isListenerStopped(kind, gen)) return false;
    // Short steps, so a stop is seen within a fraction of the tick.
    TimePoint until = std::min(ticker.next(), clock.now() + std::chrono::milliseconds(100));
    (void)clock.sleepUntil(Context::background(), until);
  }
  // Asks again because the stop may have come during the last sleep. The tick is left unfired: the
  // caller must call fire(), or the next awaitTick would return at once.
  return !svc.isListenerStopped(kind, gen);
}

// ---------- screenshots

bool validSessionFolder(const std::string& dir) { return workspace::isWorkspaceSessionDir(dir); }

// Stores the path as given: the recording gets the bare file name, the page the full path. The
// time is rounded down to whole seconds, so 12.9 s after the epoch becomes 12.
Json shotEntry(const std::string& imagePath, HostTime shot) {
  Json e = Json::object();
  e[p::kImagePath] = imagePath;
  e[p::kShotTime] = std::chrono::floor<std::chrono::seconds>(shot.time_since_epoch()).count();
  return e;
}

// The start call has long answered when the loop fails, so the error goes out as an event, with
// the generation telling which run it belongs to.
void reportScreenshotFailure(MonitorService& svc, uint64_t gen, const Error& e) {
  log::error("monitor screenshot loop ended", {{"error", e}});
  svc.emitListenerFailure("screenshot", kScreenshotKind, gen, app::TranslateError(e));
}

}  // namespace

// ---------- start operations

std::optional<ResultEnvelope> runSystemListener(MonitorService& svc, bool record, uint64_t gen) {
  // The generation was read by the caller, and a stop may have come since. That counts as success,
  // and the device isn't touched.
  if (svc.isListenerStopped(kSystemKind, gen)) return app::success();
  auto ds = openDevice("system");
  if (!ds) return app::TranslateError(ds.error());
  Context ctx = Context::background().withCancel();
  auto mon = dtx::startSystemMonitor(ctx, (*ds)->conn(), kSysmonUpdate);
  if (!mon) {
    // No worker exists yet to end this context, so the failure path has to.
    ctx.cancel();
    return failed("system", "system monitor start", mon.error());
  }
  SystemRun run{svc, *ds, *mon, ctx, gen, record, (*mon)->ReceiveSystemSample(ctx)};
  // Joined before the worker is launched. Joining inside the worker would let someone waiting on
  // the group pass before the worker had counted itself.
  svc.listenerGroup().add();
  app::goSafe("monitor-system", [run] { systemWorker(run); });
  return app::success();
}

std::optional<ResultEnvelope> runGpuListener(MonitorService& svc, uint64_t gen, const std::vector<int64_t>& pids) {
  if (svc.isListenerStopped(kGpuKind, gen)) return app::success();
  // Checked before the device is opened, so an unusable pid list fails without a connection. A
  // successful but empty target means the whole device and leads to StartMonitoring below.
  auto target = gpuTarget(pids);
  if (!target) return failed("gpu", "GPU start", target.error());
  auto ds = openDevice("gpu");
  if (!ds) return app::TranslateError(ds.error());
  auto opened = dtx::openGpuMonitor((*ds)->conn());
  if (!opened) return failed("gpu", "GPU monitor", opened.error());
  std::shared_ptr<dtx::GpuMonitor> mon(std::move(*opened));
  Status st = *target ? mon->StartMonitoringForPID(**target) : mon->StartMonitoring();
  if (!st) return failed("gpu", "GPU start", st.error());
  Context ctx = Context::background().withCancel();
  auto ch = dtx::gpuSampleChannel(ctx, *mon);
  svc.listenerGroup().add();
  // Capturing ds keeps the connection open while mon is in use, even though the start function has
  // returned.
  app::goSafe("monitor-gpu", [&svc, ds = *ds, mon, ctx, ch, gen] {
    GroupDone done{svc.listenerGroup()};
    struct End {
      Context c;
      std::shared_ptr<dtx::GpuMonitor> m;
      ~End() {
        c.cancel();
        (void)m->StopMonitoring();
      }
    } end{ctx, mon};
    Clock& clock = svc.clock();
    Ticker ticker(clock, svc.tick());
    GpuValues values;
    bool fresh = false;
    while (!svc.isListenerStopped(kGpuKind, gen) && !ctx.done()) {
      if (ticker.due()) {
        ticker.fire();
        // A tick without a newly parsed GPU sample sends nothing; values keeps the last figures,
        // but they aren't sent twice.
        if (!fresh) continue;
        Json sample = buildGpuSample(svc.unixNow(), values);
        svc.appendMonitorRecord("gpu", sample);
        svc.emitEvent(p::kGpuEvent, sample);
        fresh = false;
        continue;
      }
      bool closed = false;
      auto ev = nextOrTick(*ch, ctx, ticker, clock, closed);
      if (closed) break;
      if (!ev || !ev->Payload) continue;
      // One event can hold several samples, and each that parses overwrites values. If
      // utilizations of 20, 35 and 50 arrive within a tick, 50 is published, not an average.
      for (const auto& v : *ev->Payload)
        if (auto s = dtx::parseGpuSample(v)) {
          values = {s->DeviceUtilization, s->RendererUtilization, s->TilerUtilization, s->FPS};
          fresh = true;
        }
    }
  });
  return app::success();
}

std::optional<ResultEnvelope> runNetworkListener(MonitorService& svc, uint64_t gen) {
  if (svc.isListenerStopped(kNetworkKind, gen)) return app::success();
  auto ds = openDevice("network");
  if (!ds) return app::TranslateError(ds.error());
  auto opened = dtx::openNetworkMonitor((*ds)->conn());
  if (!opened) return failed("network", "network monitor", opened.error());
  std::shared_ptr<dtx::NetworkMonitor> mon(std::move(*opened));
  if (auto st = mon->Start(); !st) return failed("network", "network start", st.error());
  Context ctx = Context::background().withCancel();
  auto ch = mon->Receive(ctx);
  svc.listenerGroup().add();
  app::goSafe("monitor-network", [&svc, ds = *ds, mon, ctx, ch, gen] {
    GroupDone done{svc.listenerGroup()};
    struct End {
      Context c;
      std::shared_ptr<dtx::NetworkMonitor> m;
      ~End() {
        c.cancel();
        (void)m->Stop();
      }
    } end{ctx, mon};
    Clock& clock = svc.clock();
    Ticker ticker(clock, svc.tick());
    NetworkTraffic traffic(clock.now());
    while (!svc.isListenerStopped(kNetworkKind, gen) && !ctx.done()) {
      // Unlike the GPU loop there is no freshness test: a sample goes out on each tick handled, so
      // an idle network still shows up on the page.
      if (ticker.due()) {
        ticker.fire();
        Json sample = traffic.takeSample(svc.unixNow());
        svc.appendMonitorRecord("network", sample);
        svc.emitEvent(p::kNetworkEvent, sample);
        continue;
      }
      bool closed = false;
      auto ev = nextOrTick(*ch, ctx, ticker, clock, closed);
      if (closed) break;
      if (!ev) continue;
      // A connection is made known before the update below is counted, so an event carrying both
      // would find its serial registered.
      if (ev->Connection) traffic.onConnection(ev->Connection->SerialNumber, clock.now());
      if (const auto& u = ev->Update)
        traffic.onUpdate(u->ConnectionSerial, u->RxBytes, u->TxBytes, u->RxPackets, u->TxPackets);
    }
  });
  return app::success();
}

std::optional<ResultEnvelope> runEnergyListener(MonitorService& svc, uint64_t gen, const std::vector<int64_t>& asked) {
  if (svc.isListenerStopped(kEnergyKind, gen)) return app::success();
  auto ds = openDevice("energy");
  if (!ds) return app::TranslateError(ds.error());
  auto opened = dtx::openEnergyMonitor((*ds)->conn());
  if (!opened) return failed("energy", "energy monitor", opened.error());
  dtx::EnergyMonitor& mon = **opened;
  std::vector<uint64_t> pids = toPids(asked);
  if (auto st = mon.StartSampling(pids); !st) return failed("energy", "energy start", st.error());
  DeviceEnergySampler sampler(mon);
  if (pids.size() > 1) log::warn("monitor energy source choice", {{"pids", json::dumps(Json(asked))}});
  // From here on source.pids replaces the pids asked for, and source.direct chooses between
  // polling the energy service and deriving figures from system-monitor rows.
  EnergySource source = chooseEnergySource(sampler, pids);
  // Covers the returns below. It refers to source.pids instead of copying them, so source has to
  // be declared before it.
  struct StopAtEnd {
    dtx::EnergyMonitor& m;
    std::vector<uint64_t>& pids;
    ~StopAtEnd() { (void)m.StopSampling(pids); }
  } stopAtEnd{mon, source.pids};
  Ticker ticker(svc.clock(), svc.tick());
  // Takes the members by value in order to add the time stamp, then gives the same object to the
  // recording and the page.
  auto publish = [&](Json members) {
    members[p::kTimeStamp] = svc.unixNow();
    svc.appendMonitorRecord("energy", members);
    svc.emitEvent(p::kEnergyEvent, members);
  };
  if (source.direct) {
    while (awaitTick(svc, kEnergyKind, gen, ticker)) {
      ticker.fire();
      // This service is asked once per tick instead of streaming. One failed request ends the
      // listener, and the error becomes the answer of the start call.
      auto reply = mon.Sample(source.pids);
      if (!reply) {
        log::error("monitor energy sample failed", {{"error", reply.error()}});
        return app::TranslateError(reply.error());
      }
      publish(energyMembers(*reply));
    }
    return app::success();
  }
  (void)mon.StopSampling(source.pids);
  log::info("monitor energy from the system monitor", {});
  Context ctx = Context::background().withCancel();
  // Covers the failed start below as well. On later exits stopMonitor, declared after it, is
  // destroyed first, so the monitor is stopped before the context is cancelled.
  CancelOnExit cancelAtEnd(ctx);
  auto sysmon = dtx::startSystemMonitor(ctx, (*ds)->conn(), kSysmonUpdate);
  if (!sysmon) return failed("energy", "system monitor start", sysmon.error());
  struct StopMonitor {
    std::shared_ptr<dtx::SystemMonitor> m;
    ~StopMonitor() { (void)m->Stop(); }
  } stopMonitor{*sysmon};
  auto samples = (*sysmon)->ReceiveSystemSample(ctx);
  DerivedEnergy derived(source.pids);
  // Holds the newest derived figures until the tick. Later ones replace earlier ones, and
  // publishing empties it, so a tick without new figures sends nothing.
  std::optional<Json> pending;
  Clock& clock = svc.clock();
  while (!svc.isListenerStopped(kEnergyKind, gen) && !ctx.done()) {
    if (ticker.due()) {
      ticker.fire();
      if (pending) publish(std::move(*std::exchange(pending, std::nullopt)));
      continue;
    }
    bool closed = false;
    auto s = nextOrTick(*samples, ctx, ticker, clock, closed);
    if (closed) break;
    if (!s || !*s || (*s)->Processes.empty()) continue;
    // The reading time goes along because the figures are shares of elapsed time: 250,000,000 ns
    // of user CPU time within 1 s is 25 percent of a core. An empty result leaves pending
    // untouched.
    if (auto r = derived.build(processRowsOf(**s), clock.now())) pending = std::move(r);
  }
  return app::success();
}

std::optional<ResultEnvelope> runCoreProfileListener(MonitorService& svc, uint64_t gen) {
  if (svc.isListenerStopped(kCoreKind, gen)) return app::success();
  auto ds = openDevice("core");
  if (!ds) return app::TranslateError(ds.error());
  auto opened = dtx::openCoreProfileSession((*ds)->conn());
  if (!opened) return failed("core", "core profile session", opened.error());
  std::shared_ptr<dtx::CoreProfileSession> session(std::move(*opened));
  // The filter must be in place before Start. It works out as 0x31 << 24 | 0x80 << 16 =
  // 0x31800000, which leaves the event code open.
  if (auto st = session->Configure(std::vector<uint64_t>{p::kFrameTraceFilter}); !st)
    return failed("core", "core profile configuration", st.error());
  if (auto st = session->Start(); !st) return failed("core", "core profile start", st.error());
  Context ctx = Context::background().withCancel();
  auto ch = session->Receive(ctx);
  // Registering the cancel hook fails when this generation is no longer current. The context is
  // then cancelled here, but the worker still starts, because its End is what stops the session.
  if (!svc.setCoreCancelIf(gen, [ctx] { ctx.cancel(); })) ctx.cancel();
  svc.listenerGroup().add();
  app::goSafe("monitor-core", [&svc, ds = *ds, session, ctx, ch, gen] {
    GroupDone done{svc.listenerGroup()};
    struct End {
      MonitorService& s;
      Context c;
      std::shared_ptr<dtx::CoreProfileSession> session;
      uint64_t gen;
      ~End() {
        c.cancel();
        // Clears the hook by generation, so a newer listener's hook is left in place.
        s.clearCoreCancelIf(gen);
        s.SetFlagClose(kCoreKind, false);
        (void)session->channel->MethodCall(dtx::protocol::kSelStop);
      }
    } end{svc, ctx, session, gen};
    FrameStats stats(svc.unixNow());
    // There is no Ticker in this loop: addEvent calls emit when it has a record, so without trace
    // events nothing is sent.
    FrameStats::Emit emit = [&svc](Json r) {
      svc.appendMonitorRecord("core", r);
      svc.emitEvent(p::kCoreEvent, r);
    };
    while (!svc.isListenerStopped(kCoreKind, gen)) {
      // Waits without a deadline, so a changed generation alone wouldn't wake it; the hook given
      // to setCoreCancelIf does, by cancelling ctx.
      auto ev = ch->recv(ctx);
      if (!ev) break;  // closed, or the listener was cancelled
      if (!ev->Payload) continue;
      for (const auto& item : *ev->Payload) {
        const Bytes* b = item.asBytes();
        if (!b) {
          log::info("monitor core profile item skipped", {{"items", ev->Payload->size()},
                                                          {"type", plist::archiveTypeName(item)}});
          continue;
        }
        // Splits the bytes into 64-byte trace records, so 192 bytes make three. Records that
        // isFrameEvent denies are passed on too, marked false.
        forEachTraceRecord(*b, [&](uint64_t ticks, uint32_t id) {
          stats.addEvent(ticks, isFrameEvent(id), svc.hostNow(), emit);
        });
      }
    }
  });
  return app::success();
}

// ---------- screenshots

Result<std::string> saveScreenshotPNG(const std::string& folder, HostTime shot, ByteView png) {
  std::string base = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(shot.time_since_epoch()).count());
  // A shot at 1500 ms tries "1500.png", then "1500-1.png", then "1500-2.png". Only a taken name
  // leads to another attempt; any other error returns, or a missing folder would keep the loop
  // going forever.
  for (uint64_t attempt = 0;; ++attempt) {
    std::string name = base + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".png";
    std::string path = (fs::path(folder) / name).string();
    // O_EXCL makes testing and creating one step, so the loop and a TaskScreenshot saving in the
    // same millisecond can't overwrite each other's file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(sysError("create " + path, errno));
    }
    size_t off = 0;
    int err = 0;
    // A write may take fewer bytes than offered: if 4096 of 10000 are accepted, the next call
    // offers the remaining 5904. Interrupted calls are repeated, and a result of zero counts as
    // EIO so the loop can't spin.
    while (off < png.size()) {
      ssize_t n = ::write(fd, png.data() + off, png.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      off += size_t(n);
    }
    // Some file systems report a write error only on close, so this counts as a failed save. An
    // earlier write error is kept, as it is the first cause.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(path.c_str());
      return fail(sysError("write " + path, err));
    }
    return name;
  }
}

void runScreenshotLoop(MonitorService& svc, const std::string& folder, std::chrono::milliseconds interval,
                       uint64_t gen, const ScreenshotLoopIo& io) {
  while (!svc.isListenerStopped(kScreenshotKind, gen)) {
    // Taken before the capture, so capturing and saving count towards the interval: with 1000 ms
    // and 300 ms of work, about 700 ms are left to wait.
    TimePoint started = io.now();
    auto png = io.capture();
    if (!png) return reportScreenshotFailure(svc, gen, png.error());
    // A capture can take a while; an image that arrives after the stop is dropped before anything
    // is written.
    if (svc.isListenerStopped(kScreenshotKind, gen)) return;
    HostTime shot = io.hostNow();
    // Repeated for each shot because the folder may have vanished since the last one.
    if (auto st = workspace::ensureSessionDir(folder); !st) return reportScreenshotFailure(svc, gen, st.error());
    auto name = saveScreenshotPNG(folder, shot, *png);
    if (!name) return reportScreenshotFailure(svc, gen, name.error());
    // The stop is asked for once more in the same step as the append, so a stopped loop doesn't
    // add to the list or send an event.
    bool listed = svc.withRecording([&](Recording& r) {
      if (svc.isListenerStopped(kScreenshotKind, gen)) return false;  // saved, but not listed
      r.screenshots.push_back(shotEntry(*name, shot));
      return true;
    });
    if (!listed) return;
    svc.emitEvent(p::kScreenshotEvent, shotEntry((fs::path(folder) / *name).string(), shot));
    Duration wait = screenshotWait(interval, io.now() - started);
    if (wait > Duration::zero() && !io.wait(wait)) return;
  }
}

ResultEnvelope runScreenshotListener(MonitorService& svc, const std::string& folder, int64_t intervalMs,
                                     uint64_t gen) {
  auto interval = screenshotInterval(intervalMs);
  // The folder name comes from the page, so it must pass this check before ensureSessionDir may
  // create anything.
  if (!validSessionFolder(folder)) return failed("screenshot", "screenshot folder", Error(kFolderRefusedText));
  if (auto st = workspace::ensureSessionDir(folder); !st) {
    log::error("monitor screenshot folder failed", {{"path", folder}, {"error", st.error()}});
    return app::TranslateError(st.error());
  }
  auto ds = openDevice("screenshot");
  if (!ds) return app::TranslateError(ds.error());
  auto opened = dtx::openScreenshotService((*ds)->conn());
  if (!opened) return failed("screenshot", "screenshot service", opened.error());
  std::shared_ptr<dtx::ScreenshotService> shots(std::move(*opened));
  svc.withRecording([&](Recording& r) { r.screenshotIndexPath = (fs::path(folder) / kScreenshotIndexName).string(); });
  Context stop = Context::background().withCancel();
  // Installs this loop's stop function and calls the previous one, which wakes an older loop out
  // of its wait between shots.
  if (auto old = svc.replaceScreenshotStop([stop] { stop.cancel(); })) old();
  svc.listenerGroup().add();
  app::goSafe("monitor-screenshots", [&svc, ds = *ds, shots, stop, folder, interval, gen] {
    GroupDone done{svc.listenerGroup()};
    Clock& clock = svc.clock();
    ScreenshotLoopIo io;
    io.capture = [shots] { return shots->TakeScreenshot(); };
    io.now = [&clock] { return clock.now(); };
    // Sleeping on the stop context is what lets a stop cut a long interval short; the false answer
    // then ends the loop.
    io.wait = [&clock, stop](Duration d) { return bool(clock.sleep(stop, d)); };
    io.hostNow = [&svc] { return svc.hostNow(); };
    runScreenshotLoop(svc, folder, interval, gen, io);
  });
  return app::success();
}

// ---------- bound methods

ResultEnvelope MonitorService::StartSystemMonitorListener(bool record) {
  // The generation is read before the slow device opening, so a stop during that time makes it
  // outdated and the listener ends itself. An empty optional is answered as success, here and in
  // the methods below.
  return runSystemListener(*this, record, listenerGeneration(kSystemKind)).value_or(app::success());
}

ResultEnvelope MonitorService::StartGPUMonitorListener(std::vector<int64_t> pids) {
  return runGpuListener(*this, listenerGeneration(kGpuKind), pids).value_or(app::success());
}

ResultEnvelope MonitorService::StartNetworkMonitorListener() {
  return runNetworkListener(*this, listenerGeneration(kNetworkKind)).value_or(app::success());
}

ResultEnvelope MonitorService::StartEnergyListener(std::vector<int64_t> pids) {
  return runEnergyListener(*this, listenerGeneration(kEnergyKind), pids).value_or(app::success());
}

ResultEnvelope MonitorService::StartCoreProfileSessionListener() {
  return runCoreProfileListener(*this, listenerGeneration(kCoreKind)).value_or(app::success());
}

ResultEnvelope MonitorService::ScreenshotListener(std::string sessionDir, int64_t intervalMs) {
  return runScreenshotListener(*this, sessionDir, intervalMs, listenerGeneration(kScreenshotKind));
}

ResultEnvelope MonitorService::GetSysmonProcessAttributes() {
  auto ds = openDevice("attributes");
  if (!ds) return app::TranslateError(ds.error());
  auto info = dtx::openDeviceInfoService((*ds)->conn());
  if (!info) return failed("attributes", "device information", info.error());
  auto sys = (*info)->SysmonSystemAttributes();
  if (!sys) return failed("attributes", "system attributes", sys.error());
  auto proc = (*info)->SysmonProcessAttributes();
  if (!proc) return failed("attributes", "process attributes", proc.error());
  // Keeps the entries that are strings and leaves out others without an error.
  auto names = [](const dtx::DtxValues& list) {
    Json out = Json::array();
    for (const auto& v : list)
      if (const auto* s = v.asString()) out.push_back(*s);
    return out;
  };
  Json data = Json::object();
  data[p::kSystemAttributes] = names(*sys);
  data[p::kProcessAttributes] = names(*proc);
  return app::success(std::move(data));
}

ResultEnvelope MonitorService::TaskScreenshot(std::string folder) {
  // Runs on the caller, yet joins the group, so a wait for the listeners also covers a single shot
  // in progress.
  listenerGroup().add();
  GroupDone done{listenerGroup()};
  if (!validSessionFolder(folder)) return failed("screenshot", "screenshot folder", Error(kFolderRefusedText));
  if (auto st = workspace::ensureSessionDir(folder); !st) {
    log::error("monitor screenshot folder failed", {{"path", folder}, {"error", st.error()}});
    return app::TranslateError(st.error());
  }
  auto ds = openDevice("screenshot");
  if (!ds) return app::TranslateError(ds.error());
  auto shots = dtx::openScreenshotService((*ds)->conn());
  if (!shots) return failed("screenshot", "screenshot service", shots.error());
  withRecording([&](Recording& r) {
    // Keeps an index path that is already set, while runScreenshotListener replaces it.
    if (r.screenshotIndexPath.empty()) r.screenshotIndexPath = (fs::path(folder) / kScreenshotIndexName).string();
  });
  HostTime shot = hostNow();
  auto png = (*shots)->TakeScreenshot();
  if (!png) return failed("screenshot", "screenshot", png.error());
  auto name = saveScreenshotPNG(folder, shot, *png);
  if (!name) return failed("screenshot", "screenshot save", name.error());
  withRecording([&](Recording& r) { r.screenshots.push_back(shotEntry(*name, shot)); });
  return app::success(shotEntry((fs::path(folder) / *name).string(), shot));
}

// The position in the array is the listener kind, so the order must follow the kind numbers. The
// system runner is started with recording on, and runners without a use for the pids ignore them.
std::array<ListenerRunner, 5> deviceListenerRunners() {
  return {
      [](MonitorService& s, uint64_t g, const std::vector<int64_t>&) { return runSystemListener(s, true, g); },
      [](MonitorService& s, uint64_t g, const std::vector<int64_t>& pids) { return runGpuListener(s, g, pids); },
      [](MonitorService& s, uint64_t g, const std::vector<int64_t>&) { return runNetworkListener(s, g); },
      [](MonitorService& s, uint64_t g, const std::vector<int64_t>& pids) { return runEnergyListener(s, g, pids); },
      [](MonitorService& s, uint64_t g, const std::vector<int64_t>&) { return runCoreProfileListener(s, g); },
  };
}

}  // namespace tovrax::monitor
