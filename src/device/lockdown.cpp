#include "device/lockdown.h"

#include "device/framing.h"
#include "device/lockdown_protocol.h"

namespace tovrax {

using plist::Value;
using plist::ValuePtr;

namespace {

ValuePtr build(std::initializer_list<std::pair<std::string_view, ValuePtr>> entries) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (const auto& [k, v] : entries) {
    if (!v) continue;
    keys.emplace_back(k);
    values.push_back(v);
  }
  return Value::dict(std::move(keys), std::move(values));
}

ValuePtr optString(std::string_view s) { return s.empty() ? nullptr : Value::string(std::string(s)); }

}  // namespace

Result<ValuePtr> LockdownClient::lockdownRequest(const ValuePtr& req) {
  auto timedOut = [](const Error& e) { return Error(std::string(kLockdownTimeoutText) + ": " + e.text(), errTimeout); };
  if (auto sent = PlistFramer::EncodeTree(*conn_, req); !sent) {
    if (sent.error().is(errTimeout)) return fail(timedOut(sent.error()));
    return fail(wrap("lockdown: send request", std::move(sent).error()));
  }
  auto body = PlistFramer::Decode(*conn_);
  if (!body) {
    const Error& e = body.error();
    if (e.is(errEOF) || e.is(errUnexpectedEOF)) return fail(errLockdownClosed);
    if (e.is(errTimeout)) return fail(timedOut(e));
    return fail(wrap("lockdown: read reply", std::move(body).error()));
  }
  ValuePtr reply = TRY_CTX("lockdown: decode reply", unmarshalPlistMap(*body));
  std::string err = reply->getString(lockdown::kKeyError);
  if (!err.empty()) return fail(lockdownError(err));
  return reply;
}

Status LockdownClient::StartSession(const PairRecord& record) {
  ValuePtr req = build({{lockdown::kKeyLabel, Value::string(std::string(lockdown::kLabel))},
                        {lockdown::kKeyProtocolVersion, Value::string(std::string(lockdown::kProtocolVersion))},
                        {lockdown::kKeyRequest, Value::string(std::string(lockdown::kStartSession))},
                        {lockdown::kKeyHostID, Value::string(record.HostID)},
                        {lockdown::kKeySystemBUID, Value::string(record.SystemBUID)}});
  ValuePtr reply = TRY(lockdownRequest(req));
  sessionId_ = reply->getString(lockdown::kKeySessionID);
  record_ = record;
  if (reply->getBool(lockdown::kKeyEnableSessionSSL)) {
    TlsConfig cfg = TRY(pairingCertificate(record));
    TRY_CTX("lockdown: start session TLS", conn_->EnableTLS(cfg));
  }
  return ok();
}

Result<ValuePtr> LockdownClient::GetValueTree(std::string_view domain, std::string_view key) {
  ValuePtr req = build({{lockdown::kKeyLabel, Value::string(std::string(lockdown::kLabel))},
                        {lockdown::kKeyRequest, Value::string(std::string(lockdown::kGetValue))},
                        {lockdown::kKeyDomain, optString(domain)},
                        {lockdown::kKeyKey, optString(key)}});
  ValuePtr reply = TRY(lockdownRequest(req));
  return reply->get(lockdown::kKeyValue);
}

Status LockdownClient::SetValue(std::string_view domain, std::string_view key, const ValuePtr& value) {
  if (!value) return fail("lockdown: set value: no value given");
  ValuePtr req = build({{lockdown::kKeyLabel, Value::string(std::string(lockdown::kLabel))},
                        {lockdown::kKeyRequest, Value::string(std::string(lockdown::kSetValue))},
                        {lockdown::kKeyDomain, optString(domain)},
                        {lockdown::kKeyKey, optString(key)},
                        {lockdown::kKeyValue, value}});
  TRY(lockdownRequest(req));
  return ok();
}

Result<StartServiceReply> LockdownClient::StartService(std::string_view name) {
  ValuePtr req = build({{lockdown::kKeyLabel, Value::string(std::string(lockdown::kLabel))},
                        {lockdown::kKeyRequest, Value::string(std::string(lockdown::kStartService))},
                        {lockdown::kKeyService, Value::string(std::string(name))}});
  ValuePtr reply = TRY(lockdownRequest(req));
  StartServiceReply r;
  r.Service = reply->getString(lockdown::kKeyService);
  uint64_t port = reply->getUint(lockdown::kKeyPort);
  if (port == 0 || port > 65535)
    return fail("lockdown: start service " + std::string(name) + ": bad port " + std::to_string(port));
  r.Port = static_cast<uint16_t>(port);
  r.EnableServiceSSL = reply->getBool(lockdown::kKeyEnableServiceSSL);
  return r;
}

Result<ValuePtr> LockdownClient::GetAllValues() {
  ValuePtr v = TRY(GetValueTree({}, {}));
  if (!v || !v->isDict()) return fail("lockdown: all values: reply is not a dictionary");
  return v;
}

Result<LockdownClientPtr> connectLockdown(UsbmuxConn& conn, uint32_t deviceId) {
  auto s = conn.ConnectDevice(deviceId, lockdown::kPort);
  if (!s) return fail(wrap("connect to lockdown", std::move(s).error()));
  return std::make_unique<LockdownClient>(newDeviceConn(std::move(*s)));
}

}  // namespace tovrax
