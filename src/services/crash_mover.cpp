#include "services/crash_mover.h"

#include <array>

#include "device/manager.h"

namespace tovrax {

void setStreamReadDeadline(Stream& stream, TimePoint when) {
  if (auto* conn = dynamic_cast<ServiceConn*>(&stream)) {
    (void)conn->RawConn().setReadDeadline(when);
    return;
  }
  (void)stream.setReadDeadline(when);
}

Status awaitCrashReportMove(const Context& ctx, Stream& stream, CrashMoverOptions opts) {
  auto deadline = ctx.deadline();
  setStreamReadDeadline(stream, deadline ? *deadline : std::chrono::steady_clock::now() + opts.wait);
  std::array<uint8_t, 4> got{};
  if (auto st = readFull(stream, got); !st) return fail(wrap("crash report mover: wait for ping", std::move(st).error()));
  std::string text(asText(got));
  if (text != crashmover::kPing) {
    std::string shown, hex;
    static const char* digits = "0123456789abcdef";
    for (uint8_t b : got) {
      shown += (b >= 0x20 && b < 0x7f && b != '"') ? static_cast<char>(b) : '.';
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return fail("crash report mover: unexpected reply \"" + shown + "\" (" + hex + ") instead of \"ping\"");
  }
  return ok();
}

Status triggerCrashReportMove(const Context& ctx, const DeviceHandle& device, CrashMoverOptions opts) {
  auto conn = device.Dial(ctx, crashmover::kServiceName);
  if (!conn) return fail(wrap("crash report mover: start service", std::move(conn).error()));
  Status st = awaitCrashReportMove(ctx, **conn, opts);
  (void)(*conn)->close();
  return st;
}

}  // namespace tovrax
