#include "services/diagnostics.h"

#include "device/framing.h"
#include "device/manager.h"
#include "services/reply_text.h"

namespace tovrax {

using plist::Value;
using plist::ValuePtr;
namespace dr = diagnostics;

Result<ValuePtr> DiagnosticsRelayClient::exchange(const ValuePtr& request) {
  TRY_CTX("send request", PlistFramer::EncodeTree(*stream_, request));
  auto body = TRY_CTX("read reply", PlistFramer::Decode(*stream_));
  return TRY_CTX("decode reply", unmarshalPlistMap(body));
}

Status DiagnosticsRelayClient::diagnosticsRelayAction(std::string_view action) {
  std::string what = "diagnostics relay: action " + std::string(action);
  auto req = Value::dict({{dr::kKeyRequest, action},
                          {dr::kFlagWaitForDisconnect, true},
                          {dr::kFlagDisplayPass, true},
                          {dr::kFlagDisplayFail, true}});
  auto reply = exchange(req);
  if (!reply) return fail(wrap(what, std::move(reply).error()));
  if ((*reply)->getString(dr::kKeyStatus) != dr::kStatusSuccess)
    return fail(what + " failed: " + replyText(*reply));
  return ok();
}

namespace {

// An empty or missing status passes; any other word than "Success" fails.
Status checkQueryStatus(const ValuePtr& reply) {
  auto status = reply->getString(dr::kKeyStatus);
  if (!status.empty() && status != dr::kStatusSuccess)
    return fail("diagnostics relay: query failed with status \"" + status + "\"");
  return ok();
}

}  // namespace

Result<ValuePtr> DiagnosticsRelayClient::diagnosticsRelayQuery(const ValuePtr& request) {
  auto reply = exchange(request);
  if (!reply) return fail(wrap("diagnostics relay: query", std::move(reply).error()));
  TRY(checkQueryStatus(*reply));
  auto result = (*reply)->get(dr::kKeyDiagnostics);
  if (result && result->isDict()) return result;
  return Value::emptyDict();
}

Result<ValuePtr> DiagnosticsRelayClient::IORegEntryQuery(std::string_view entryClass) {
  return diagnosticsRelayQuery(
      Value::dict({{dr::kKeyRequest, dr::kRequestIORegistry}, {dr::kKeyEntryClass, entryClass}}));
}

Result<ValuePtr> DiagnosticsRelayClient::IORegEntryQueryName(std::string_view entryName) {
  return diagnosticsRelayQuery(
      Value::dict({{dr::kKeyRequest, dr::kRequestIORegistry}, {dr::kKeyEntryName, entryName}}));
}

Result<ValuePtr> DiagnosticsRelayClient::MobileGestalt(const std::vector<std::string>& keys) {
  if (keys.empty()) return fail("diagnostics relay: no MobileGestalt keys given");
  std::vector<ValuePtr> list;
  for (const auto& k : keys) list.push_back(Value::string(k));
  auto req = Value::dict({{dr::kKeyRequest, dr::kRequestMobileGestalt},
                          {dr::kKeyMobileGestaltKeys, Value::array(std::move(list))}});
  auto reply = exchange(req);
  if (!reply) return fail(wrap("diagnostics relay: MobileGestalt", std::move(reply).error()));
  TRY(checkQueryStatus(*reply));
  auto result = (*reply)->get(dr::kKeyDiagnostics);
  if (!result || !result->isDict())
    return fail("diagnostics relay: MobileGestalt reply without results: " + replyText(*reply));
  auto inner = result->get(dr::kKeyMobileGestalt);
  if (inner && inner->isDict()) {
    if (inner->getString(dr::kKeyStatus) == dr::kGestaltDeprecated) return fail(errGestaltUnavailable);
    return inner;
  }
  std::vector<std::string> k;
  std::vector<ValuePtr> v;
  k.reserve(result->size());
  v.reserve(result->size());
  for (size_t i = 0; i < result->keys().size(); ++i) {
    if (result->keys()[i] == dr::kKeyStatus) continue;
    k.push_back(result->keys()[i]);
    v.push_back(result->values()[i]);
  }
  if (k.empty()) return fail("diagnostics relay: MobileGestalt reply without values: " + replyText(*reply));
  return Value::dict(std::move(k), std::move(v));
}

Result<std::unique_ptr<DiagnosticsRelayClient>> newDiagnosticsRelayClient(const Context& ctx,
                                                                          const DeviceHandle* device) {
  if (!device) return fail("diagnostics relay: no device given");
  auto conn = device->Dial(ctx, dr::kServiceName);
  if (!conn) return fail(wrap("diagnostics relay: start service", std::move(conn).error()));
  return std::make_unique<DiagnosticsRelayClient>(std::move(*conn));
}

Result<std::unique_ptr<DiagnosticsRelayClient>> newDiagnosticsRelayClient(const Context& ctx,
                                                                          const DeviceHandle& device) {
  return newDiagnosticsRelayClient(ctx, &device);
}

}  // namespace tovrax
