#include "dtx/screenshot.h"

#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

Result<ScreenshotServicePtr> openScreenshotService(DevToolsConnection& devTools) {
  auto s = std::make_unique<ScreenshotService>();
  s->devTools = &devTools;
  s->channel = TRY_CTX("open screenshot service",
                       devTools.RequestChannel(p::kServiceScreenshot,
                                               std::make_shared<DtxDefaultDispatcher>(devTools.Conn())));
  return s;
}

Result<Bytes> ScreenshotService::TakeScreenshot() {
  auto reply = TRY_CTX("take screenshot", channel->MethodCall(p::kSelTakeScreenshot));
  if (reply.payload.empty()) return fail("take screenshot: the device sent no image");
  if (const Bytes* b = reply.payload[0].asBytes()) return *b;
  return fail("take screenshot: unexpected reply " + archiveValueText(reply.payload[0]));
}

}  // namespace tovrax::dtx
