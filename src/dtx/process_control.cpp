#include "dtx/process_control.h"

#include <mutex>

#include "base/numbers.h"
#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

namespace {

plist::ArchiveDict defaultEnvironment() { return {{std::string(p::kEnvUnbufferedIO), DtxValue("YES")}}; }

plist::ArchiveDict defaultOptions() {
  return {{std::string(p::kOptStartSuspended), DtxValue(uint64_t{0})},
          {std::string(p::kOptKillExisting), DtxValue(uint64_t{0})}};
}

// The first value of an archive, or an empty value.
DtxValue firstUnarchived(const Bytes& b) {
  auto v = plist::unarchiveObjects(b);
  if (!v || v->empty()) return {};
  return (*v)[0];
}

}  // namespace

Result<ProcessControlPtr> openProcessControl(DevToolsConnection& devTools) {
  auto pc = std::make_unique<ProcessControl>();
  pc->devTools = &devTools;
  pc->outputDispatcher = std::make_shared<ProcessOutputDispatcher>();
  pc->channel = TRY_CTX("open process control", devTools.RequestChannel(p::kServiceProcessControl, pc->outputDispatcher));
  // Output of observed processes can also arrive on the global channel.
  devTools.Conn()->SetMessageDispatcher(pc->outputDispatcher);
  return pc;
}

Result<uint64_t> ProcessControl::LaunchApp(const std::string& bundleId) {
  return StartProcess(bundleId, defaultEnvironment(), {}, defaultOptions());
}

Result<uint64_t> ProcessControl::LaunchAppWithArgs(const std::string& bundleId, const DtxValues& args,
                                                   const plist::ArchiveDict& env, const plist::ArchiveDict& options) {
  auto e = defaultEnvironment();
  for (const auto& [k, v] : env) e[k] = v;
  auto o = defaultOptions();
  for (const auto& [k, v] : options) o[k] = v;
  return StartProcess(bundleId, e, args, o);
}

Result<uint64_t> ProcessControl::StartProcess(const std::string& bundleId, const plist::ArchiveDict& env,
                                              const DtxValues& args, const plist::ArchiveDict& options) {
  auto reply = channel->MethodCall(p::kSelLaunchProcess,
                                   {DtxValue(std::string(p::kLaunchDevicePath)), DtxValue(bundleId), DtxValue(env),
                                    DtxValue(args), DtxValue(options)});
  if (!reply) return fail(wrap("launch " + bundleId, reply.error()));
  if (reply->payload.empty()) return fail(Error("launch " + bundleId + ": no process id in the reply"));
  const DtxValue& first = reply->payload[0];
  if (const uint64_t* pid = first.get<uint64_t>()) return *pid;
  return fail(Error("launch " + bundleId + ": unexpected reply " + archiveValueText(first)));
}

Status ProcessControl::KillProcess(uint64_t pid) {
  auto r = channel->MethodCall(p::kSelKillPid, {DtxValue(pid)});
  if (!r) return fail(r.error());
  return ok();
}

Status ProcessControl::StartObservingPid(uint64_t pid) {
  auto r = channel->MethodCall(p::kSelStartObservingPid, {DtxValue(pid)});
  if (!r) return fail(r.error());
  return ok();
}

void ProcessControl::setProcessOutputHandler(ProcessOutputHandler h) { outputDispatcher->setHandler(std::move(h)); }

void ProcessOutputDispatcher::setHandler(ProcessOutputHandler h) {
  std::unique_lock lock(mu_);
  handler_ = std::move(h);
}

void ProcessOutputDispatcher::Dispatch(DtxMessage m) {
  if (m.payload.empty()) return;
  const std::string* sel = m.payload[0].asString();
  if (!sel || *sel != p::kSelOutputReceived) return;
  ProcessOutputHandler h;
  {
    std::shared_lock lock(mu_);
    h = handler_;
  }
  if (!h) return;
  const DtxValues& vals = m.auxiliary.values;
  if (vals.empty()) return;

  std::string text;
  if (const std::string* s = vals[0].asString()) {
    text = *s;
  } else if (const Bytes* b = vals[0].asBytes()) {
    DtxValue first = firstUnarchived(*b);
    if (const std::string* fs = first.asString()) text = *fs;
    else if (const Bytes* fb = first.asBytes()) text.assign(fb->begin(), fb->end());
    else text.assign(b->begin(), b->end());
  } else {
    return;
  }
  if (text.empty()) return;

  uint64_t pid = 0;
  if (vals.size() >= 2) {
    const DtxValue& v = vals[1];
    if (auto* a = v.get<int32_t>()) pid = static_cast<uint64_t>(static_cast<int64_t>(*a));
    else if (auto* b64 = v.get<int64_t>()) pid = static_cast<uint64_t>(*b64);
    else if (auto* c = v.get<uint32_t>()) pid = *c;
    else if (auto* d = v.get<uint64_t>()) pid = *d;
    else if (const Bytes* raw = v.asBytes()) {
      DtxValue first = firstUnarchived(*raw);
      if (auto* i = first.get<int64_t>()) pid = static_cast<uint64_t>(*i);
      else if (auto* u = first.get<uint64_t>()) pid = *u;
      else if (auto* r = first.get<double>()) pid = static_cast<uint64_t>(wholeInt64(*r).value_or(0));
    }
  }
  h(pid, text);
}

}  // namespace tovrax::dtx
