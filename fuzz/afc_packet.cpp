// Fuzzes the file-service packet reader and the reply parsers: the input is what a device sends.
// Frames that read are written again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "services/afc.h"

namespace {

using namespace tovrax;

// Reads from a fixed buffer; writes are kept (or dropped) in memory.
class BufferStream : public Stream {
 public:
  explicit BufferStream(ByteView in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    // Short reads in odd sizes exercise the reader's loops.
    if (n > 7 && (pos_ & 1)) n = n / 2;
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(ByteView data) override {
    if (keep_) out_.insert(out_.end(), data.begin(), data.end());
    return ok();
  }
  Status close() override { return ok(); }
  Status setReadDeadline(TimePoint) override { return ok(); }
  Status setWriteDeadline(TimePoint) override { return ok(); }
  Bytes out_;
  bool keep_ = false;

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  {
    // The raw reader, then a write/read round trip of every frame that reads.
    BufferStream s(input);
    for (int i = 0; i < 64; i++) {
      auto f = readAfcFrame(s, 1 << 20);
      if (!f) break;
      BufferStream w({});
      w.keep_ = true;
      if (!writeAfcFrame(w, f->number, f->opcode, f->data, f->payload)) abort();
      BufferStream back(w.out_);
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
    AfcClient client(std::make_unique<BufferStream>(input));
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
