/*
 * Fills a FakeDtxDevice with sample services whose answers come from counters, fixed formulas and,
 * for the frame trace, the clock. What the handlers of a service share, such as the process table,
 * counters and streams, is held by shared_ptr in their captures and so lives as long as they do.
 * Some services answer a call at once; others start a SimStreams worker that pushes to one
 * connection until it is stopped or a push fails. addDevToolsServices builds the device, adds the
 * services and registers the server under the name that fits the system version.
 */
#include "fakes/dtx/sim_services.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/spawn.h"
#include "dtx/dtx_protocol.h"
#include "plist/archive_protocol.h"
#include "fakes/processes/sim_processes.h"

namespace tovrax::fakes {

namespace p = dtx::protocol;

namespace {

void addProcessControl(FakeDtxDevice& dtx, std::shared_ptr<SimProcessTable> procs) {
  const std::string id(p::kServiceProcessControl);
  dtx.addService(id);
  dtx.onCall(id, std::string(p::kSelLaunchProcess), [procs](DtxPeerCall& c) {
    // The bundle identifier is the second argument; with fewer arguments, or one that isn't text,
    // bundle is null and the call gets an error.
    const std::string* bundle = c.args.size() >= 2 ? c.args[1].asString() : nullptr;
    if (!bundle || bundle->empty()) {
      (void)c.replyError("Invalid bundle identifier");
      return;
    }
    auto pid = procs->launch(*bundle);
    if (!pid) {
      (void)c.replyError("The application " + *bundle + " is not installed");
      return;
    }
    (void)c.reply(DtxValue(*pid));
  });
  // An unknown pid is acknowledged as well: the process may just have ended.
  dtx.onCall(id, std::string(p::kSelKillPid), [procs](DtxPeerCall& c) {
    if (auto pid = c.args.empty() ? std::nullopt : c.args[0].asUint()) procs->kill(*pid);
    (void)c.replyEmpty();
  });
  // Observing a process forwards a line of its output at once, as a launched app's first log.
  dtx.onCall(id, std::string(p::kSelStartObservingPid), [id](DtxPeerCall& c) {
    (void)c.replyEmpty();
    // The acknowledgement is sent before the output, so the host sees its call answered first. A
    // pid that can't be read is reported as 0.
    auto pid = c.args.empty() ? std::nullopt : c.args[0].asUint();
    DtxPeerMessage out;
    out.type = p::kTypeMethodInvocation;
    out.value = DtxValue(std::string(p::kSelOutputReceived));
    (void)out.aux.AddNsKeyedArchivedObject(DtxValue(std::string(kSimOutputText)));
    (void)out.aux.AddNsKeyedArchivedObject(DtxValue(static_cast<int64_t>(pid.value_or(0))));
    (void)c.conn->push(id, std::move(out));
  });
}

void addDeviceInfo(FakeDtxDevice& dtx, std::shared_ptr<SimProcessTable> procTable) {
  const std::string id(p::kServiceDeviceInfo);
  dtx.addService(id);
  // Each listing finds one more short-lived helper process than the one before.
  auto listings = std::make_shared<std::atomic<uint64_t>>(0);
  dtx.onCall(id, std::string(p::kSelRunningProcesses), [listings, procTable](DtxPeerCall& c) {
    // The count is shared by all connections of this server. The first listing has n = 0 and no
    // helpers; the third has n = 2 and adds pids kSimFirstPid + 1000 and + 1001.
    uint64_t n = listings->fetch_add(1);
    plist::ArchiveList procs;
    auto proc = [&](uint64_t pid, const std::string& name, bool app, const std::string& real) {
      plist::ArchiveDict d{{std::string(p::kProcPid), DtxValue(pid)},
                           {std::string(p::kProcName), DtxValue(name)},
                           {std::string(p::kProcIsApplication), DtxValue(app)}};
      if (!real.empty()) d[std::string(p::kProcRealAppName)] = DtxValue(real);
      procs.emplace_back(std::move(d));
    };
    for (const auto& sp : procTable->list()) proc(sp.pid, sp.name, sp.isApplication, sp.realAppName);
    for (uint64_t i = 0; i < n; ++i) proc(kSimFirstPid + 1000 + i, "mdworker_shared", false, "");
    (void)c.reply(DtxValue(std::move(procs)));
  });
  dtx.onCall(id, std::string(p::kSelHardwareInformation), [](DtxPeerCall& c) {
    (void)c.reply(DtxValue(plist::ArchiveDict{{"numberOfCpus", DtxValue(int64_t{6})},
                                              {"numberOfPhysicalCpus", DtxValue(int64_t{6})},
                                              {"hwCPUtype", DtxValue(int64_t{16777228})},
                                              {"speedOfCpus", DtxValue(int64_t{0})}}));
  });
  dtx.onCall(id, std::string(p::kSelNetworkInformation), [](DtxPeerCall& c) {
    (void)c.reply(DtxValue(plist::ArchiveDict{{"en0", DtxValue("Wi-Fi")}, {"pdp_ip0", DtxValue("Cellular")}}));
  });
  dtx.onCall(id, std::string(p::kSelSysmonSystemAttributes), [](DtxPeerCall& c) {
    // The names go out in the order of kSimSystemAttributes, and sysmonSample() gives its values
    // by position, so both must change together. The process attributes below and the cells of
    // row() are tied in the same way.
    plist::ArchiveList names;
    for (auto n : kSimSystemAttributes) names.emplace_back(std::string(n));
    (void)c.reply(DtxValue(std::move(names)));
  });
  dtx.onCall(id, std::string(p::kSelSysmonProcessAttributes), [](DtxPeerCall& c) {
    plist::ArchiveList names;
    for (auto n : kSimProcessAttributes) names.emplace_back(std::string(n));
    (void)c.reply(DtxValue(std::move(names)));
  });
  dtx.onCall(id, std::string(p::kSelDirectoryListing), [](DtxPeerCall& c) {
    const std::string* path = c.args.empty() ? nullptr : c.args[0].asString();
    plist::ArchiveList names;
    if (path && *path == "/") names = {DtxValue("Applications"), DtxValue("System"), DtxValue("private"), DtxValue("var")};
    else if (path && *path == "/var/mobile") names = {DtxValue("Library"), DtxValue("Media")};
    // Other paths, and a missing or non-text argument, get an empty acknowledgement, not an error
    // or an empty list.
    if (names.empty()) {
      (void)c.replyEmpty();
      return;
    }
    (void)c.reply(DtxValue(std::move(names)));
  });
}

// A small valid PNG of the screen whose one pixel's colour changes with every shot.
Bytes simulatedPng(uint8_t shade);

void addScreenshot(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceScreenshot);
  dtx.addService(id);
  // 37 is odd, so the 8-bit shade takes all 256 values before one repeats: 0, 37, 74 and so on,
  // with 7 * 37 = 259 wrapping to 3.
  auto shots = std::make_shared<std::atomic<uint32_t>>(0);
  dtx.onCall(id, std::string(p::kSelTakeScreenshot), [shots](DtxPeerCall& c) {
    (void)c.reply(DtxValue(simulatedPng(static_cast<uint8_t>(shots->fetch_add(1) * 37))));
  });
}

// The PNG checksum, worked bit by bit without a table. When the low bit of c is set, 0 - 1 wraps
// to a mask of all ones and the polynomial is mixed in; otherwise c is just shifted.
uint32_t crc32(ByteView b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

uint32_t adler32(ByteView b) {
  uint32_t a = 1, s = 0;
  for (uint8_t x : b) {
    a = (a + x) % 65521;
    s = (s + a) % 65521;
  }
  return (s << 16) | a;
}

// The length counts the data alone, while the CRC covers type and data together, so an empty chunk
// such as IEND still has a CRC over its four type bytes.
void pngChunk(Bytes& out, const char* type, const Bytes& data) {
  ByteWriter w;
  w.be32(static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  w.bytes(body);
  w.be32(crc32(body));
  const Bytes& chunk = w.data();
  out.insert(out.end(), chunk.begin(), chunk.end());
}

Bytes simulatedPng(uint8_t shade) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  pngChunk(out, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});  // 1x1, 8-bit RGB
  Bytes raw = {0, shade, static_cast<uint8_t>(255 - shade), 0x80};  // filter byte, then R G B
  // One stored deflate block holds the scanline uncompressed.
  Bytes z = {0x78, 0x01, 0x01, static_cast<uint8_t>(raw.size()), 0, static_cast<uint8_t>(~raw.size()), 0xFF};
  // A stored block states its length twice, the second time inverted: 4 bytes give 04 00 FB FF.
  // Just the low byte of each is computed, so raw must stay under 256 bytes.
  z.insert(z.end(), raw.begin(), raw.end());
  uint32_t ad = adler32(raw);
  for (int sh = 24; sh >= 0; sh -= 8) z.push_back(static_cast<uint8_t>(ad >> sh));
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", {});
  return out;
}

void addLocationSimulation(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceLocationSimulation);
  // A fresh log: a new server may sit where an ended one was.
  auto log = simLocationLog(&dtx, true);
  dtx.addService(id);
  dtx.onCall(id, std::string(p::kSelSimulateLocation), [log](DtxPeerCall& c) {
    const double* lat = c.args.size() == 2 ? c.args[0].get<double>() : nullptr;
    const double* lon = c.args.size() == 2 ? c.args[1].get<double>() : nullptr;
    if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) {
      (void)c.replyError("Invalid location");
      return;
    }
    {
      // Logged before the acknowledgement, so the position is there once the host has its answer.
      std::lock_guard l(log->mu);
      log->positions.emplace_back(*lat, *lon);
    }
    (void)c.replyEmpty();
  });
  dtx.onCall(id, std::string(p::kSelStopLocationSimulation), [log](DtxPeerCall& c) {
    {
      std::lock_guard l(log->mu);
      ++log->stops;
    }
    (void)c.replyEmpty();
  });
}

// Streams of one service per host connection: started by a start selector, ended by its stop
// selector, a new start, or the end of the connection. Each round pushes what `round` gives and
// then waits its period.
class SimStreams {
 public:
  using Round = std::function<bool(const std::shared_ptr<FakeDtxConn>&, uint64_t round)>;
  // Cancels all the sessions before any is joined, so the workers wind down side by side. The
  // joins happen when the local map goes out of scope, with mu_ free.
  ~SimStreams() {
    std::map<const FakeDtxConn*, std::unique_ptr<Session>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(streams_);
    }
    for (auto& entry : all) entry.second->stop.cancel();
  }

  void start(const std::shared_ptr<FakeDtxConn>& conn, std::chrono::milliseconds period, Round round) {
    // Ends and joins an earlier stream of this connection first, so old and new rounds don't mix.
    stop(conn.get());
    auto s = std::make_unique<Session>();
    // The worker gets its own copies of the context and of the shared_ptr, which keeps the
    // connection alive while rounds run.
    Context stopCtx = s->stop;
    s->worker = spawnJoinable("simulated stream", [conn, stopCtx, period, round = std::move(round)] {
      // Round 0 runs at once and the wait comes after it. A cancel ends the sleep early, so
      // stopping doesn't wait out the period.
      for (uint64_t k = 0; !stopCtx.done(); ++k) {
        if (!round(conn, k)) return;  // the host has gone
        if (!systemClock().sleep(stopCtx, period)) return;
      }
    });
    std::lock_guard lock(mu_);
    streams_[conn.get()] = std::move(s);
  }

  // Does nothing for a connection without a stream. The session is moved out under the lock and
  // destroyed on return, which joins the worker: after stop() no more rounds are pushed. A round
  // must not call it for its own connection, as it would wait for itself.
  void stop(const FakeDtxConn* conn) {
    std::unique_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(conn);
      if (it == streams_.end()) return;
      s = std::move(it->second);
      streams_.erase(it);
    }
    s->stop.cancel();
  }

 private:
  // Members are destroyed in reverse order, so the worker is joined while its context still
  // exists.
  struct Session {
    Context stop = Context::background().withCancel();
    Worker worker;  // joined when the stream is dropped
  };
  std::mutex mu_;
  std::map<const FakeDtxConn*, std::unique_ptr<Session>> streams_;
};

// One streamed sample: a system record and a process table, with loads, memory and disk counters
// that move between samples. The system values follow kSimSystemAttributes, the process cells
// kSimProcessAttributes.
DtxValue sysmonSample(uint64_t n) {
  // The load climbs in seven steps from 10 to 43 and starts again; n = 3 gives 26.5, split into
  // 18.55 user and 7.95 system.
  double load = 10.0 + static_cast<double>(n % 7) * 5.5;
  plist::ArchiveDict cpu{{std::string(p::kSampleTotalLoad), DtxValue(load)},
                         {std::string(p::kSampleUserLoad), DtxValue(load * 0.7)},
                         {std::string(p::kSampleSystemLoad), DtxValue(load * 0.3)},
                         {std::string(p::kSampleNiceLoad), DtxValue(0.0)}};
  plist::ArchiveList perCpu;
  // Core loads rise with the core number. With six cores the factors 1 to 6 average 3.5, so
  // dividing by 3.5 makes their mean equal the total load.
  for (int core = 0; core < kSimCpuCount; ++core) perCpu.emplace_back(load * (1.0 + core) / 3.5);
  int64_t k = static_cast<int64_t>(n);
  plist::ArchiveList system{
      DtxValue(int64_t(120000 - k * 10)),  // vmFreeCount
      DtxValue(int64_t{kSimPhysMemPages}),  // physMemSize, in pages
      DtxValue(k * 1500),                   // netBytesIn
      DtxValue(k * 700),                    // netBytesOut
      DtxValue(int64_t(30000 + k * 3)),     // vmExtPageCount
      DtxValue(int64_t(150000 + k * 20)),   // vmIntPageCount
      DtxValue(int64_t{8000}),              // vmPurgeableCount
      DtxValue(int64_t{60000}),             // vmWireCount
      DtxValue(int64_t(20000 + k)),         // vmCompressorPageCount
      DtxValue(int64_t(140000 + k * 15)),   // vmActiveCount
      DtxValue(int64_t{kSimSwapBytes}),     // __vmSwapUsage, in bytes
      DtxValue(int64_t{5000000} + k * 40960),  // diskBytesRead
      DtxValue(int64_t{9000000} + k * 81920),  // diskBytesWritten
  };
  plist::ArchiveDict system0{{std::string(p::kSampleType), DtxValue(uint64_t{p::kSampleTypeSystemA})},
                             {std::string(p::kSampleCpuCount), DtxValue(uint64_t{kSimCpuCount})},
                             {std::string(p::kSampleEnabledCpus), DtxValue(uint64_t{kSimCpuCount})},
                             {std::string(p::kSampleEndTime), DtxValue(uint64_t{1000000 + n * 500000})},
                             {std::string(p::kSampleCpuUsage), DtxValue(cpu)},
                             {std::string(p::kSamplePerCpu), DtxValue(std::move(perCpu))},
                             {std::string(p::kSampleSystem), DtxValue(std::move(system))}};
  // pid, name, cpuUsage, physFootprint, memResidentSize, threadCount, cpuTotalUser
  auto row = [&](uint64_t pid, const char* name, double cpuUsage, uint64_t footprint, uint64_t threads) {
    // Resident size is the footprint plus 4 MiB. The last cell scales with n + 1: launchd, at 0.1,
    // gains 1000000 per sample.
    return DtxValue(plist::ArchiveList{DtxValue(pid), DtxValue(name), DtxValue(cpuUsage), DtxValue(footprint),
                                       DtxValue(footprint + (4u << 20)), DtxValue(threads),
                                       DtxValue(uint64_t(cpuUsage * 10000000.0) * (n + 1))});
  };
  // Keyed by pid as text. SpringBoard and MobileSafari use the pids that simConnections() gives as
  // owners, so a host can join network traffic to these rows.
  plist::ArchiveDict table{
      {"1", row(1, "launchd", 0.1, 8u << 20, 4)},
      {std::to_string(kSimFirstPid - 10), row(kSimFirstPid - 10, "SpringBoard", load / 3, (90u << 20) + n * 4096, 40)},
      {std::to_string(kSimFirstPid - 5), row(kSimFirstPid - 5, "MobileSafari", load / 5, (140u << 20) + n * 8192, 22)}};
  plist::ArchiveDict procs{{std::string(p::kSampleType), DtxValue(uint64_t{p::kSampleTypeProcesses})},
                           {std::string(p::kSampleProcesses), DtxValue(table)}};
  return DtxValue(plist::ArchiveList{DtxValue(system0), DtxValue(procs)});
}

// Starting the sampler streams a sample about once a second until it is stopped.
void addSysmontap(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceSysmontap);
  dtx.addService(id);
  dtx.onCall(id, std::string(p::kSelSetConfig), [](DtxPeerCall& c) { (void)c.replyEmpty(); });
  auto streams = std::make_shared<SimStreams>();
  // One counter for all connections and restarts: a stream started again goes on with the next
  // sample number instead of 0, which is why the round number from SimStreams is ignored.
  auto samples = std::make_shared<std::atomic<uint64_t>>(0);
  dtx.onCall(id, std::string(p::kSelStart), [id, samples, streams](DtxPeerCall& c) {
    streams->start(c.conn, kSimSamplePeriod, [id, samples](const std::shared_ptr<FakeDtxConn>& conn, uint64_t) {
      DtxPeerMessage m;
      m.value = sysmonSample(samples->fetch_add(1));
      return bool(conn->push(id, std::move(m)));
    });
  });
  dtx.onCall(id, std::string(p::kSelStop), [streams](DtxPeerCall& c) {
    // stop() joins the worker before the reply is sent, so no sample follows the acknowledgement.
    streams->stop(c.conn.get());
    if (c.message.expectsReply) (void)c.replyEmpty();
  });
}

// Starting the graphics sampler streams a sample about once a second, the frame rate wandering
// near 60, until it is stopped.
void addGraphics(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceGraphics);
  dtx.addService(id);
  auto n = std::make_shared<std::atomic<uint64_t>>(0);
  auto streams = std::make_shared<SimStreams>();
  // Serves both start selectors; the pid given to the second isn't read. They share one
  // SimStreams, so either replaces a stream begun by the other.
  auto start = [id, n, streams](DtxPeerCall& c) {
    streams->start(c.conn, kSimSamplePeriod, [id, n](const std::shared_ptr<FakeDtxConn>& conn, uint64_t) {
      uint64_t k = n->fetch_add(1);
      DtxPeerMessage m;
      m.value = DtxValue(plist::ArchiveDict{{std::string(p::kGpuDeviceUtilization), DtxValue(int64_t(20 + k % 15))},
                                            {std::string(p::kGpuTilerUtilization), DtxValue(int64_t(5 + k % 4))},
                                            {std::string(p::kGpuRendererUtilization), DtxValue(int64_t(18 + k % 12))},
                                            {std::string(p::kGpuFps), DtxValue(60.0 - static_cast<double>(k % 5) * 0.7)}});
      return bool(conn->push(id, std::move(m)));
    });
  };
  dtx.onCall(id, std::string(p::kSelGpuStartSampling), start);
  dtx.onCall(id, std::string(p::kSelGpuStartSamplingForPid), start);
  dtx.onCall(id, std::string(p::kSelGpuStopSampling), [streams](DtxPeerCall& c) {
    streams->stop(c.conn.get());
    if (c.message.expectsReply) (void)c.replyEmpty();
  });
}

// Energy figures per sampled process, rising with every sample.
void addEnergy(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceEnergy);
  dtx.addService(id);
  // Energy is polled, not streamed, so start and stop do nothing. Without these empty handlers a
  // call that expects a reply would get the error for an unknown selector.
  dtx.onCall(id, std::string(p::kSelEnergyStart), [](DtxPeerCall&) {});
  dtx.onCall(id, std::string(p::kSelEnergyStop), [](DtxPeerCall&) {});
  auto n = std::make_shared<std::atomic<uint64_t>>(0);
  dtx.onCall(id, std::string(p::kSelEnergySample), [n](DtxPeerCall& c) {
    const plist::ArchiveList* pids = c.args.size() == 2 ? c.args[1].asList() : nullptr;
    if (!pids) {
      (void)c.replyError("Invalid process list");
      return;
    }
    uint64_t k = n->fetch_add(1);
    plist::ArchiveDict out;
    // Each pid gets the same figures: k = 2 gives a cost of 2.0, made up of 1.2 cpu, 0.4 gpu and
    // 0.4 networking. A pid listed twice appears once in the answer, and one that can't be read
    // appears as 0.
    for (const auto& pid : *pids) {
      double cost = 1.5 + static_cast<double>(k) * 0.25;
      out[std::to_string(pid.asUint().value_or(0))] =
          DtxValue(plist::ArchiveDict{{"energy.cost", DtxValue(cost)},
                                      {"energy.cpu.cost", DtxValue(cost * 0.6)},
                                      {"energy.gpu.cost", DtxValue(cost * 0.2)},
                                      {"energy.networking.cost", DtxValue(cost * 0.2)}});
    }
    (void)c.reply(DtxValue(std::move(out)));
  });
}

// One kernel trace record of 64 bytes: time stamp at 0, debug id at 48.
void traceRecord(ByteWriter& w, uint64_t ticks, uint32_t debugId, uint64_t arg) {
  // Six 64-bit words come before debugId, which puts it at 48; arg sits at 8. The last two fields,
  // 4 and 8 bytes, fill the record up to 64.
  w.le64(ticks).le64(arg).le64(0).le64(0).le64(0).le64(0).le32(debugId).le32(0).le64(1);
}

// Starting the trace streams, every 100 ms, the frames of that tenth of a second at 60 per second
// (one frame in 50 of 90 ms, one in 120 of 130 ms) with other trace codes mixed in, until stopped.
void addCoreProfile(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceCoreProfile);
  dtx.addService(id);
  dtx.onCall(id, std::string(p::kSelCoreProfileConfig), [](DtxPeerCall&) {});
  dtx.onCall(id, std::string(p::kSelCoreProfileClear), [](DtxPeerCall&) {});
  auto streams = std::make_shared<SimStreams>();
  dtx.onCall(id, std::string(p::kSelStart), [id, streams](DtxPeerCall& c) {
    // Made anew by each start, so a restarted trace begins at frame 0 and the base tick. Once
    // started, just the worker touches it, so it needs no lock.
    struct Trace {
      double nextFrameNs = 0;
      uint64_t frame = 0;
      TimePoint start = systemClock().now();
    };
    auto t = std::make_shared<Trace>();
    // Nanoseconds per device tick, about 41.67, or 24 ticks to a microsecond. A frame of 1/60 s is
    // then 400000 ticks.
    constexpr double kTickNs = 125.0 / 3.0;
    streams->start(c.conn, std::chrono::milliseconds(100), [id, t](const std::shared_ptr<FakeDtxConn>& conn, uint64_t) {
      double nowNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(systemClock().now() - t->start).count());
      ByteWriter w;
      uint64_t base = 1000000;  // device ticks at the start
      // Catches up with the clock: the frames due since the last round are written, about six in
      // 100 ms, and more if the round came late.
      while (t->nextFrameNs <= nowNs) {
        uint64_t ticks = base + uint64_t(t->nextFrameNs / kTickNs);
        traceRecord(w, ticks, kSimFrameDebugId, t->frame);
        traceRecord(w, ticks + 7, kSimOtherDebugId, t->frame);
        ++t->frame;
        // frame has just been raised, so the first long gap follows the 50th frame. 120 is tested
        // first, so 600, a multiple of both, gives 130 ms.
        double gap = t->frame % 120 == 0 ? 130e6 : t->frame % 50 == 0 ? 90e6 : 1e9 / 60.0;
        t->nextFrameNs += gap;
      }
      // During a long gap a round may have no frames. Nothing is sent then, but true keeps the
      // stream going.
      if (w.data().empty()) return true;
      // Six frames make 12 records or 768 bytes, and so a message of 770: a reader has to cope
      // with the part after the last whole record.
      w.u8(0).u8(0);  // a torn tail, shorter than a record
      DtxPeerMessage m;
      m.value = DtxValue(w.take());
      return bool(conn->push(id, std::move(m)));
    });
  });
  dtx.onCall(id, std::string(p::kSelStop), [streams](DtxPeerCall& c) {
    streams->stop(c.conn.get());
    if (c.message.expectsReply) (void)c.replyEmpty();
  });
}

// ---------------------------------------------------------------- network activity

Bytes sockaddrIn(std::array<uint8_t, 4> addr, uint16_t port) {
  ByteWriter w;
  // 16 is the structure's own length: 1 + 1 + 2 + 4 + 8. The port goes in network order, so 443 is
  // 01 BB.
  w.u8(16).u8(p::kSockaddrFamilyInet).be16(port).bytes(addr).zeros(8);
  return w.take();
}

Bytes sockaddrIn6(std::array<uint8_t, 16> addr, uint16_t port) {
  ByteWriter w;
  w.u8(28).u8(p::kSockaddrFamilyInet6).be16(port).be32(0).bytes(addr).be32(0);  // flow info, scope id
  return w.take();
}

// As the device archives a data object: a dictionary holding the bytes.
DtxValue archivedData(Bytes b) {
  return DtxValue(plist::ArchiveDict{{std::string(plist::archive_protocol::kDataKey), DtxValue(std::move(b))}});
}

DtxValue networkEvent(uint64_t kind, plist::ArchiveList args) {
  return DtxValue(plist::ArchiveList{DtxValue(kind), DtxValue(std::move(args))});
}

// One row of the fixed connection table. serial links a connection event to its later updates, and
// interfaceIndex refers to the indexes announced from simInterfaces().
struct SimConnection {
  uint64_t serial;
  uint64_t interfaceIndex;
  uint64_t pid;
  DtxValue local;
  DtxValue remote;
};

std::vector<std::pair<uint64_t, const char*>> simInterfaces() {
  return {{kSimNetworkEn0, "en0"}, {kSimNetworkCellular, "pdp_ip0"}, {kSimNetworkTunnel, "utun3"}};
}

std::vector<SimConnection> simConnections() {
  // Addresses come in two forms, bare bytes and the dictionary from archivedData(); connection 3
  // mixes them. Each call rebuilds the same values, so serials agree between the announcement and
  // the updates.
  const uint64_t safari = kSimFirstPid - 5, springboard = kSimFirstPid - 10;
  return {
      {1, kSimNetworkEn0, safari, DtxValue(sockaddrIn({192, 168, 1, 23}, 52344)), DtxValue(sockaddrIn({17, 253, 144, 10}, 443))},
      {2, kSimNetworkEn0, safari,
       archivedData(sockaddrIn6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23}, 52345)),
       archivedData(sockaddrIn6({0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x10, 0x84, 0xe5}, 443))},
      {3, kSimNetworkCellular, springboard, archivedData(sockaddrIn({10, 37, 12, 4}, 49152)),
       DtxValue(sockaddrIn({142, 250, 74, 78}, 443))},
      // A dual-stack socket reaching an IPv4 host through an IPv4-mapped address.
      {4, kSimNetworkEn0, springboard, DtxValue(sockaddrIn6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 23}, 50000)),
       DtxValue(sockaddrIn6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 17, 57, 144, 20}, 5223))},
      {5, kSimNetworkTunnel, safari, DtxValue(sockaddrIn({10, 8, 0, 2}, 61000)), DtxValue(sockaddrIn({10, 8, 0, 1}, 53))},
  };
}

DtxValue simUpdate(uint64_t serial, uint64_t round) {
  // The first four figures are running totals, not differences. Serial 2 in round 1 has k = 2 and
  // so gives 10, 12000, 8 and 2480. The serial stands tenth in the list.
  uint64_t k = round + 1;
  return networkEvent(p::kNetworkEventUpdate,
                      {DtxValue(k * (3 + serial)), DtxValue(k * (3 + serial) * 1200), DtxValue(k * (2 + serial)),
                       DtxValue(k * (2 + serial) * 310),
                       // further per-connection figures, which the host does not read
                       DtxValue(uint64_t{0}), DtxValue(uint64_t{0}), DtxValue(round / 4), DtxValue(uint64_t{18}),
                       DtxValue(uint64_t{24 + round % 5}), DtxValue(serial), DtxValue(uint64_t{0})});
}

void addNetworking(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceNetworking);
  dtx.addService(id);
  auto streams = std::make_shared<SimStreams>();
  dtx.onCall(id, std::string(p::kSelNetworkStart), [id, streams](DtxPeerCall& c) {
    if (c.message.expectsReply) (void)c.replyEmpty();
    // The old stream is ended before anything is announced, so its updates can't fall among the
    // new events. Interfaces go first, then the connections that refer to them, then the updates,
    // which name a connection by serial alone.
    streams->stop(c.conn.get());
    for (auto& [index, name] : simInterfaces())
      (void)c.conn->push(id, {.value = networkEvent(p::kNetworkEventInterface, {DtxValue(index), DtxValue(name)})});
    for (auto& sc : simConnections())
      (void)c.conn->push(id, {.value = networkEvent(p::kNetworkEventConnection,
                                                    {sc.local, sc.remote, DtxValue(sc.interfaceIndex), DtxValue(sc.pid),
                                                     // socket figures the host does not read
                                                     DtxValue(uint64_t{131072}), DtxValue(uint64_t{0}),
                                                     DtxValue(sc.serial), DtxValue(uint64_t{1})})});
    streams->start(c.conn, kSimNetworkUpdatePeriod, [id](const std::shared_ptr<FakeDtxConn>& conn, uint64_t round) {
      for (auto& sc : simConnections())
        if (!conn->push(id, {.value = simUpdate(sc.serial, round)})) return false;
      return true;
    });
  });
  dtx.onCall(id, std::string(p::kSelNetworkStop), [streams](DtxPeerCall& c) {
    streams->stop(c.conn.get());
    (void)c.replyEmpty();
  });
}

}  // namespace

// Logs are keyed by the server's address and kept until the process ends. fresh swaps in an empty
// one, while holders of the earlier log keep theirs. Adding the location service does that, so
// fetch the log afterwards. The mutex here guards the map, log->mu the contents.
std::shared_ptr<SimLocationLog> simLocationLog(const FakeDtxDevice* dtx, bool fresh) {
  static std::mutex mu;
  static std::map<const FakeDtxDevice*, std::shared_ptr<SimLocationLog>> logs;
  std::lock_guard l(mu);
  auto& slot = logs[dtx];
  if (!slot || fresh) slot = std::make_shared<SimLocationLog>();
  return slot;
}

// The same n gives the same sample, so a caller can rebuild what the stream sent; the first one is
// n = 0.
DtxValue simulatedSysmonSample(uint64_t n) { return sysmonSample(n); }

void addSimulatedServices(FakeDtxDevice& dtx, std::shared_ptr<SimProcessTable> procs) {
  // Process control and device info must get the same table, or a launched app would be missing
  // from the process listing.
  if (!procs) procs = std::make_shared<SimProcessTable>();
  addProcessControl(dtx, procs);
  addDeviceInfo(dtx, procs);
  addScreenshot(dtx);
  addLocationSimulation(dtx);
  addSysmontap(dtx);
  addGraphics(dtx);
  addEnergy(dtx);
  addCoreProfile(dtx);
  addNetworking(dtx);
}

std::shared_ptr<FakeDtxDevice> addDevToolsServices(FakeDevice& device) {
  auto dtx = std::make_shared<FakeDtxDevice>();
  addSimulatedServices(*dtx, processTableFor(device));
  // Reads the leading digits: 17.4 gives 17. A version that doesn't begin with a digit leaves 0
  // and takes the secure proxy branch.
  int major = 0;
  for (char c : device.info().productVersion) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
  }
  // The server lives as long as the device's handlers: each holds a reference.
  ServiceHandler h = [dtx](StreamPtr s) { dtx->serve(std::move(s)); };
  if (major >= 17) device.addService(std::string(dtx::protocol::kServiceHub), h);
  else device.addService(std::string(dtx::protocol::kServiceSecureProxy), h, {.tls = true});
  return dtx;
}

}  // namespace tovrax::fakes
