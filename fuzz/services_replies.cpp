// Fuzzes what the device sends to the service clients: syslog records, framed replies of the
// installation proxy, springboard, diagnostics relay, profile service and AMFI, and the status
// messages of the streaming installer. Each client reads the same input from its own stream.
#include <cstdint>
#include <cstring>

#include "services/amfi.h"
#include "services/diagnostics.h"
#include "services/installation_proxy.h"
#include "services/profiles.h"
#include "services/springboard.h"
#include "services/streaming_installer.h"
#include "services/syslog.h"

namespace {

using namespace tovrax;

class InputStream : public Stream {
 public:
  explicit InputStream(ByteView in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    if (n > 5 && (pos_ & 1)) n /= 2;  // short reads
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(ByteView) override { return ok(); }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto stream = [&] { return std::make_unique<InputStream>(in); };
  Context ctx = Context::background();
  {
    SyslogRelayReader r(stream());
    for (int i = 0; i < 256; ++i)
      if (!r.Next()) break;
  }
  {
    InstallProxyClient c(stream());
    (void)c.Browse(ctx, "User", true);
    (void)c.Lookup(ctx, "com.x");
    (void)c.Uninstall(ctx, "com.x");
  }
  {
    SpringboardClient c(stream());
    (void)c.GetIconPNGData("com.x");
  }
  {
    DiagnosticsRelayClient c(stream());
    (void)c.MobileGestalt({"ProductType"});
    (void)c.IORegEntryQuery("IOPMPowerSource");
    (void)c.diagnosticsRelayAction("Restart");
  }
  {
    ProfileServiceClient c(stream());
    (void)c.List();
    (void)c.Remove("p");
  }
  {
    AmfiClient c(stream());
    (void)c.RevealDevMode();
  }
  {
    StreamingZipInstaller inst(ctx, stream());
    (void)inst.waitInstallStatus(nullptr);
  }
  return 0;
}
