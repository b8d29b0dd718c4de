#include "services/springboard.h"

#include "device/framing.h"
#include "device/manager.h"
#include "services/reply_text.h"

namespace tovrax {

using plist::Value;

Result<Bytes> SpringboardClient::GetIconPNGData(std::string_view bundleId) {
  auto req = Value::dict({{springboard::kKeyCommand, springboard::kCommandGetIconPNGData},
                          {springboard::kKeyBundleId, std::string(bundleId)}});
  if (auto st = PlistFramer::EncodeTree(*stream_, req); !st)
    return fail(wrap("springboard: send icon request", std::move(st).error()));
  auto body = PlistFramer::Decode(*stream_);
  if (!body) return fail(wrap("springboard: read icon reply", std::move(body).error()));
  auto reply = unmarshalPlistMap(*body);
  if (!reply) return fail(wrap("springboard: decode icon reply", std::move(reply).error()));
  auto png = (*reply)->get(springboard::kKeyPngData);
  if (png && png->isData()) return png->bytes();
  return fail("springboard: no icon data in reply " + replyText(*reply));
}

Result<std::unique_ptr<SpringboardClient>> newSpringboardClient(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("springboard: no device given");
  auto conn = device->Dial(ctx, springboard::kServiceName);
  if (!conn) return fail(wrap("springboard: start service", std::move(conn).error()));
  return std::make_unique<SpringboardClient>(std::move(*conn));
}

Result<std::unique_ptr<SpringboardClient>> newSpringboardClient(const Context& ctx, const DeviceHandle& device) {
  return newSpringboardClient(ctx, &device);
}

}  // namespace tovrax
