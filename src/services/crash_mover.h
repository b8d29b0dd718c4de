// The crash-report mover: opens the service, waits for the device's confirmation, closes it.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "services/crash_mover_protocol.h"

namespace tovrax {

struct DeviceHandle;

struct CrashMoverOptions {
  // The wait when the context has no deadline.
  Duration wait = crashmover::kDefaultWait;
};

// Success when the device sent "ping" before the context's deadline (or, without one, within the
// wait). The stream is closed in every case.
Status triggerCrashReportMove(const Context& ctx, const DeviceHandle& device, CrashMoverOptions opts = {});
// The same on a stream already open.
Status awaitCrashReportMove(const Context& ctx, Stream& stream, CrashMoverOptions opts = {});

// Sets the read deadline on the raw connection under a service stream, else on the stream itself.
void setStreamReadDeadline(Stream& stream, TimePoint when);

}  // namespace tovrax
