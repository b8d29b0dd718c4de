// XPC message reader: read one message; when it reads, encode it and read that again, and the
// second encoding must equal the first.
#include "device/xpc.h"
#include "fuzz_stream.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputStream in(ByteView(data, size));
  auto msg = xpc::readXpcMessage(in);
  if (!msg) return 0;
  auto enc = xpc::encodeXpcMessage(msg->flags, msg->messageId, msg->body);
  if (!enc) return 0;  // a decoded value the writer refuses (none expected) is not a crash
  Bytes first = enc->header;
  first.insert(first.end(), enc->body.begin(), enc->body.end());
  fuzz::InputStream again(first);
  auto msg2 = xpc::readXpcMessage(again);
  if (!msg2) __builtin_trap();
  auto enc2 = xpc::encodeXpcMessage(msg2->flags, msg2->messageId, msg2->body);
  if (!enc2 || enc2->header != enc->header || enc2->body != enc->body) __builtin_trap();
  return 0;
}
