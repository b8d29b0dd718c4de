// Fuzzes the backup link's message reader and loop: the input is what a device sends. Messages
// that read are written again and must read back to the same bytes; the loop runs its handlers in
// a scratch folder that is emptied after every input.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "backup/device_link.h"
#include "fuzz_stream.h"

using namespace tovrax;

namespace {
const std::string& scratch() {
  static std::string dir = [] {
    char t[] = "/tmp/fuzz-backup-XXXXXX";
    if (!::mkdtemp(t)) abort();
    return std::string(t);
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  {
    backup::DeviceLinkConn conn(std::make_unique<fuzz::InputStream>(input), "/nonexistent", "UDID");
    for (int i = 0; i < 64; i++) {
      auto m = conn.receive();
      if (!m) break;
      if ((*m)->isArray()) {
        (void)backup::messageProgress("DLMessageUploadFiles", (*m)->items());
        (void)backup::describeMessage((*m)->items());
        (void)backup::errorCodeOf((*m)->at(1));
      }
      auto out = std::make_unique<fuzz::InputStream>(ByteView{});
      out->keepWrites = true;
      auto* w = out.get();
      backup::DeviceLinkConn writer(std::move(out), "/nonexistent", "UDID");
      if (!writer.sendRaw(*m)) continue;  // some trees have no XML form (e.g. UIDs)
      Bytes first = w->written;
      backup::DeviceLinkConn back(std::make_unique<fuzz::InputStream>(first), "/nonexistent", "UDID");
      auto again = back.receive();
      if (!again) continue;  // a text the XML form cannot carry back
      w->written.clear();
      if (!writer.sendRaw(*again) || w->written != first) abort();
    }
  }
  {
    backup::DeviceLinkConn conn(std::make_unique<fuzz::InputStream>(input), scratch(), "UDID");
    conn.uploadFilter = {"/var/mobile"};
    (void)conn.messageLoop([](double p) {
      if (!(p > 0 && p <= 100)) abort();
    });
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) std::filesystem::remove_all(e.path(), ec);
  }
  return 0;
}
