// RemoteXPC framing: the frame reader over the input, then a whole connection start-up whose peer
// sends the input, reading XPC stream bytes until the input runs out.
#include "device/http2.h"
#include "fuzz_stream.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    fuzz::InputStream in(ByteView(data, size));
    http2::Framer f(in);
    for (int i = 0; i < 10000; ++i)
      if (!f.readFrame()) break;
  }
  auto conn = http2::RemoteXpcConnection::connect(std::make_unique<fuzz::InputStream>(ByteView(data, size)));
  if (!conn) return 0;
  uint8_t buf[4096];
  for (int i = 0; i < 10000; ++i) {
    auto n = (*conn)->receiveFromStream(buf, i % 2 ? 3 : 1);
    if (!n || *n == 0) break;
  }
  (void)(*conn)->close();
  return 0;
}
