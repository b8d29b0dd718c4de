#include "device/rsd.h"

#include <charconv>

#include "base/log.h"
#include "device/http2_protocol.h"
#include "device/rsd_protocol.h"

namespace tovrax::rsd {
namespace {

std::string textOf(const xpc::Value* v) {
  if (!v) return {};
  auto* s = v->get<std::string>();
  return s ? *s : std::string();
}

Result<long long> parseDecimal(const std::string& s) {
  long long v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return fail("invalid decimal number \"" + s + "\"");
  return v;
}

}  // namespace

std::pair<int, bool> RsdServiceMap::GetPort(const std::string& name) const {
  if (auto it = m_.find(name); it != m_.end()) return {it->second, true};
  if (auto it = m_.find(name + kShimSuffix); it != m_.end()) return {it->second, true};
  return {0, false};
}

std::pair<std::string, bool> RsdServiceMap::GetServiceName(int port) const {
  for (const auto& [name, p] : m_)
    if (p == port) return {name, true};
  return {std::string(), false};
}

Result<Discovery> parseRsdServiceMap(const std::optional<xpc::Dict>& body) {
  if (!body) return fail(errNoAnswerBody);
  xpc::Value root(*body);
  std::string type = textOf(root.find(kMessageTypeKey));
  if (type != kHandshakeAnswer)
    return fail("service discovery: unexpected message type \"" + type + "\"");
  const xpc::Value* props = root.find(kPropertiesKey);
  std::string id = props ? textOf(props->find(kDeviceIdKey)) : std::string();
  if (id.empty()) return fail(errNoDeviceId);
  const xpc::Value* services = root.find(kServicesKey);
  const xpc::Dict* sd = services ? services->get<xpc::Dict>() : nullptr;
  if (!sd) return fail(errNoServices);
  std::map<std::string, int> m;
  for (const auto& [name, entry] : *sd) {
    if (!entry.get<xpc::Dict>()) continue;
    const xpc::Value* port = entry.find(kPortKey);
    const std::string* text = port ? port->get<std::string>() : nullptr;
    if (!text || text->empty()) continue;
    auto n = parseDecimal(*text);
    if (!n) return fail(wrap("service discovery: port of service " + name, n.error()));
    // A port outside the TCP range can only be a faulty answer; leave that service out.
    if (*n < 1 || *n > 65535) {
      log::debug("service discovery: port out of range", {{"service", name}, {"port", *text}});
      continue;
    }
    m[name] = static_cast<int>(*n);
  }
  return Discovery{id, std::make_shared<RsdServiceMap>(std::move(m))};
}

Result<Discovery> readRsdReply(Stream& s) {
  auto msg = TRY_CTX("service discovery: read answer", xpc::readXpcMessage(s));
  return parseRsdServiceMap(msg.body);
}

Result<Discovery> rsdHandshake(http2::RemoteXpcConnection& conn) {
  auto root = conn.stream(http2::kRootChannel);
  auto reply = conn.stream(http2::kReplyChannel);
  TRY_CTX("service discovery: send hello", xpc::writeXpcMessage(root, kFlagsHello, 0, xpc::Dict{}));
  TRY_CTX("service discovery: read hello answer", xpc::readXpcMessage(root));
  TRY_CTX("service discovery: open reply channel", xpc::writeXpcMessage(reply, kFlagsOpenReplyChannel, 0, std::nullopt));
  TRY_CTX("service discovery: read reply channel answer", xpc::readXpcMessage(reply));
  TRY_CTX("service discovery: send follow-up", xpc::writeXpcMessage(root, kFlagsAfterHello, 0, std::nullopt));
  TRY_CTX("service discovery: read follow-up answer", xpc::readXpcMessage(root));
  return readRsdReply(root);
}

}  // namespace tovrax::rsd
