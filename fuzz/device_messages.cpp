// Fuzzes what a multiplexer daemon or a device sends: framed property lists, multiplexer packets and
// their device entries, pair-record files, and lockdown replies read by the client.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/framing.h"
#include "device/lockdown.h"
#include "device/pair_record.h"
#include "device/usbmux.h"
#include "fuzz_stream.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  {
    fuzz::InputStream s(input);
    for (int i = 0; i < 16; i++) {
      auto body = PlistFramer::Decode(s);
      if (!body) break;
      (void)unmarshalPlistMap(*body);
    }
  }
  {
    fuzz::InputStream s(input);
    for (int i = 0; i < 16; i++) {
      auto p = readUsbmuxPacket(s);
      if (!p) break;
      plist::ValuePtr tree;
      if (unmarshalPlist(p->payload, tree)) (void)usbmuxEntryFromPlist(tree);
    }
  }
  (void)parsePairRecord("fuzz", input);
  {
    LockdownClient client(newDeviceConn(std::make_unique<fuzz::InputStream>(input)));
    std::string s;
    (void)client.GetValue("", "DeviceName", &s);
    (void)client.StartService("com.apple.afc");
    (void)client.GetAllValues();
  }
  return 0;
}
