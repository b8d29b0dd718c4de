// The device's screenshot service: one call, one image of the screen as the device sends it (PNG).
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

class ScreenshotService {
 public:
  // The image bytes unchanged; callers write them to files as they are.
  Result<Bytes> TakeScreenshot();

  DtxChannelPtr channel;
  DevToolsConnection* devTools = nullptr;
};
using ScreenshotServicePtr = std::unique_ptr<ScreenshotService>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<ScreenshotServicePtr> openScreenshotService(DevToolsConnection& devTools);

}  // namespace tovrax::dtx
