/*
 * Opens a trace session whose single dispatcher serves both its own channel and the
 * connection-level route, so events reach the same subscribers either way. The control calls send
 * and return without a device reply. Payloads then arrive through Dispatch, which shares its lock
 * and subscriber list with Receive.
 */
#include "dtx/coreprofile.h"

#include <cctype>

#include "dtx/dtx_protocol.h"
#include "dtx/fanout.h"
#include "plist/archived_classes.h"

namespace tovrax::dtx {

namespace p = protocol;

Result<CoreProfileSessionPtr> openCoreProfileSession(DevToolsConnection& devTools) {
  auto s = std::make_unique<CoreProfileSession>();
  s->connection = &devTools;
  // Trace data under codes without a channel reaches this session too.
  devTools.Conn()->SetMessageDispatcher(s->dispatcher);
  s->channel = TRY_CTX("open core profile session", devTools.RequestChannel(p::kServiceCoreProfile, s->dispatcher));
  return s;
}

// Hooks go while the dispatcher and channel members still exist, because the body runs before
// members are destroyed.
CoreProfileSession::~CoreProfileSession() {
  std::lock_guard lock(hooksMu_);
  hooks_.clear();
}

// An empty list is not the same as no list: it sends an empty code array, while nullopt sends the
// defaults.
Status CoreProfileSession::Configure(const std::optional<std::vector<uint64_t>>& codes) {
  DtxValues kdf2;
  if (codes)
    for (uint64_t c : *codes) kdf2.emplace_back(c);
  else
    for (uint64_t c : p::kCoreProfileDefaultCodes) kdf2.emplace_back(c);
  std::string uuid = plist::uuidText(plist::newRandomUuid());
  // The unsigned char cast is needed because tolower is undefined for negative char values.
  for (char& ch : uuid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  plist::ArchiveDict trigger{{"kdf2", DtxValue(std::move(kdf2))}, {"tk", DtxValue(int64_t{3})}, {"uuid", DtxValue(uuid)}};
  plist::ArchiveDict config{{"rp", DtxValue(int64_t{10})},
                            {"tc", DtxValue(DtxValues{DtxValue(std::move(trigger))})},
                            {"ur", DtxValue(int64_t{500})}};
  return channel->MethodCallAsync(p::kSelCoreProfileConfig, {DtxValue(std::move(config))});
}

// If sending the clear call fails, the start call is not sent.
Status CoreProfileSession::Start() {
  TRY(channel->MethodCallAsync(p::kSelCoreProfileClear));
  return channel->MethodCallAsync(p::kSelStart);
}

std::shared_ptr<Chan<CoreProfileEvent>> CoreProfileSession::Receive(const Context& ctx) {
  return subscribe(ctx, kCoreProfileQueue, dispatcher, &CoreProfileDispatcher::subscriberLock,
                   &CoreProfileDispatcher::subscribers, hooksMu_, hooks_);
}

void CoreProfileDispatcher::Dispatch(DtxMessage m) {
  if (m.payload.empty()) return;
  // One shared const payload serves all queues, so publishing does not copy the values per
  // subscriber.
  CoreProfileEvent ev{std::make_shared<const DtxValues>(std::move(m.payload))};
  std::lock_guard lock(subscriberLock);
  publishNewest(subscribers, ev);
}

}  // namespace tovrax::dtx
