#include "fakes/dtx/sim_services.h"

#include <atomic>
#include <memory>

#include "dtx/dtx_protocol.h"

namespace tovrax::fakes {

namespace p = dtx::protocol;

namespace {

void addProcessControl(FakeDtxDevice& dtx) {
  const std::string id(p::kServiceProcessControl);
  dtx.addService(id);
  auto nextPid = std::make_shared<std::atomic<uint64_t>>(kSimFirstPid);
  dtx.onCall(id, std::string(p::kSelLaunchProcess), [nextPid](DtxPeerCall& c) {
    const std::string* bundle = c.args.size() >= 2 ? c.args[1].asString() : nullptr;
    if (!bundle || bundle->empty()) {
      (void)c.replyError("Invalid bundle identifier");
      return;
    }
    (void)c.reply(DtxValue(nextPid->fetch_add(1)));
  });
  dtx.onCall(id, std::string(p::kSelKillPid), [](DtxPeerCall& c) { (void)c.replyEmpty(); });
  // Observing a process forwards a line of its output at once, as a launched app's first log.
  dtx.onCall(id, std::string(p::kSelStartObservingPid), [id](DtxPeerCall& c) {
    (void)c.replyEmpty();
    auto pid = c.args.empty() ? std::nullopt : c.args[0].asUint();
    DtxPeerMessage out;
    out.type = p::kTypeMethodInvocation;
    out.value = DtxValue(std::string(p::kSelOutputReceived));
    (void)out.aux.AddNsKeyedArchivedObject(DtxValue(std::string(kSimOutputText)));
    (void)out.aux.AddNsKeyedArchivedObject(DtxValue(static_cast<int64_t>(pid.value_or(0))));
    (void)c.conn->push(id, std::move(out));
  });
}

}  // namespace

void addSimulatedServices(FakeDtxDevice& dtx) {
  addProcessControl(dtx);
  // Services whose methods no simulated answer exists for yet: every call gets an error reply.
  for (const char* id : {"com.apple.instruments.server.services.deviceinfo",
                         "com.apple.instruments.server.services.screenshot",
                         "com.apple.instruments.server.services.sysmontap",
                         "com.apple.instruments.server.services.networking",
                         "com.apple.instruments.server.services.graphics.opengl",
                         "com.apple.instruments.server.services.coreprofilesessiontap",
                         "com.apple.instruments.server.services.LocationSimulation"})
    dtx.addService(id);
}

std::shared_ptr<FakeDtxDevice> addDevToolsServices(FakeDevice& device) {
  auto dtx = std::make_shared<FakeDtxDevice>();
  addSimulatedServices(*dtx);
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
