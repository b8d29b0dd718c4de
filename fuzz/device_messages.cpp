// Fuzzes what a multiplexer daemon or a device sends: framed property lists, multiplexer packets and
// their device entries, pair-record files, and lockdown replies read by the client.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/framing.h"
#include "device/lockdown.h"
#include "device/pair_record.h"
#include "device/usbmux.h"

namespace {

using namespace tovrax;

class BufferStream : public Stream {
 public:
  explicit BufferStream(ByteView in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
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
  ByteView input(data, size);
  {
    BufferStream s(input);
    for (int i = 0; i < 16; i++) {
      auto body = PlistFramer::Decode(s);
      if (!body) break;
      (void)unmarshalPlistMap(*body);
    }
  }
  {
    BufferStream s(input);
    for (int i = 0; i < 16; i++) {
      auto p = readUsbmuxPacket(s);
      if (!p) break;
      plist::ValuePtr tree;
      if (unmarshalPlist(p->payload, tree)) (void)usbmuxEntryFromPlist(tree);
    }
  }
  (void)parsePairRecord("fuzz", input);
  {
    LockdownClient client(newDeviceConn(std::make_unique<BufferStream>(input)));
    std::string s;
    (void)client.GetValue("", "DeviceName", &s);
    (void)client.StartService("com.apple.afc");
    (void)client.GetAllValues();
  }
  return 0;
}
