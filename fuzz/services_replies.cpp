// Fuzzes what the device sends to the service clients: syslog records, framed replies of the
// installation proxy, springboard, diagnostics relay, profile service and AMFI, and the status
// messages of the streaming installer. Each client reads the same input from its own stream.
#include <cstdint>
#include <cstring>

#include "fuzz_stream.h"
#include "services/amfi.h"
#include "services/diagnostics.h"
#include "services/installation_proxy.h"
#include "services/profiles.h"
#include "services/springboard.h"
#include "services/streaming_installer.h"
#include "services/syslog.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto stream = [&] { return std::make_unique<fuzz::InputStream>(in); };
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
