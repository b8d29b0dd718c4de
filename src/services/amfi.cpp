#include "services/amfi.h"

#include "device/framing.h"
#include "device/manager.h"
#include "services/reply_text.h"

namespace tovrax {

using plist::Value;

Status checkAmfiReply(const plist::ValuePtr& reply, std::string_view name) {
  std::string what = "amfi: " + std::string(name);
  auto err = reply->get(amfi::kKeyError);
  if (err && err->isString() && !err->str().empty()) return fail(what + ": " + err->str());
  // A reply that merely holds the key, e.g. {"success": false}, is no success.
  auto success = reply->get(amfi::kKeySuccess);
  if (success && success->isBoolean() && success->boolValue()) return ok();
  return fail(what + " failed: " + replyText(reply));
}

Status AmfiClient::amfiAction(int64_t code, std::string_view name) {
  std::string what = "amfi: " + std::string(name);
  if (auto st = PlistFramer::EncodeTree(*stream_, Value::dict({{amfi::kKeyAction, code}})); !st)
    return fail(wrap(what, std::move(st).error()));
  auto body = PlistFramer::Decode(*stream_);
  if (!body) return fail(wrap(what, std::move(body).error()));
  auto reply = unmarshalPlistMap(*body);
  if (!reply) return fail(wrap(what, std::move(reply).error()));
  return checkAmfiReply(*reply, name);
}

Status AmfiClient::RevealDevMode() { return amfiAction(amfi::kActionRevealDevMode, amfi::kActionRevealDevModeName); }

Result<std::unique_ptr<AmfiClient>> newAmfiClient(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("amfi: no device given");
  auto conn = device->Dial(ctx, amfi::kServiceName);
  if (!conn) return fail(wrap("amfi: start service", std::move(conn).error()));
  return std::make_unique<AmfiClient>(std::move(*conn));
}

Result<std::unique_ptr<AmfiClient>> newAmfiClient(const Context& ctx, const DeviceHandle& device) {
  return newAmfiClient(ctx, &device);
}

}  // namespace tovrax
