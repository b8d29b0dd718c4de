// Fuzzes the file-service packet reader and the reply parsers: the input is what a device sends.
// Frames that read are written again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_stream.h"
#include "services/afc.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  {
    // The raw reader, then a write/read round trip of every frame that reads.
    fuzz::InputStream s(input);
    for (int i = 0; i < 64; i++) {
      auto f = readAfcFrame(s, 1 << 20);
      if (!f) break;
      fuzz::InputStream w({});
      w.keepWrites = true;
      if (!writeAfcFrame(w, f->number, f->opcode, f->data, f->payload)) abort();
      fuzz::InputStream back(w.written);
      auto g = readAfcFrame(back, 1 << 20);
      if (!g || g->number != f->number || g->opcode != f->opcode || g->data != f->data || g->payload != f->payload)
        abort();
      (void)afc::splitNulStrings(f->payload);
      AfcFileInfo info;
      afc::parseAfcStatPairs(f->payload, info);
      (void)afc::parseDeviceInfo(f->payload);
      (void)interpretAfcReply(std::move(*f));
    }
  }
  {
    // The client reading its replies from the same bytes.
    AfcClient client(std::make_unique<fuzz::InputStream>(input));
    (void)client.List("/");
    (void)client.Stat("/a/b");
    (void)client.DeviceInfo();
    if (auto f = client.Open("/f", afc::kModeReadOnly)) {
      uint8_t buf[4096];
      (void)f->Read(buf);
      (void)f->Close();
    }
    (void)client.ReadAll("/g");
  }
  return 0;
}
