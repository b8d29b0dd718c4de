// Fuzzes the upload frames of the backup link: names, blocks and codes as a device sends them,
// written into a scratch folder that is emptied after every input. Nothing may land outside it.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "backup/device_link.h"
#include "backup/handlers.h"
#include "fuzz_stream.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root = [] {
    char t[] = "/tmp/fuzz-upload-XXXXXX";
    if (!::mkdtemp(t)) abort();
    std::filesystem::create_directory(std::string(t) + "/in");
    return std::string(t);
  }();
  std::string inside = root + "/in";
  for (bool filtered : {false, true}) {
    backup::DeviceLinkConn conn(std::make_unique<fuzz::InputStream>(ByteView(data, size)), inside, "UDID");
    if (filtered) conn.uploadFilter = {"/var/mobile/Library"};
    (void)backup::handleUploadFiles(conn, {});
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
      if (e.path() != inside) abort();  // an upload escaped its folder
    for (const auto& e : std::filesystem::directory_iterator(inside, ec)) std::filesystem::remove_all(e.path(), ec);
  }
  return 0;
}
