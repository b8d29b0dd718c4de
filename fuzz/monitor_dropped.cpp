// A dropped monitor record file: read it; when it reads, no kind keeps more records than it has,
// and the view copy written from it must parse as JSON again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "monitor/dropped.h"
#include "workspace/session.h"

using namespace tovrax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string temp = [] {
    std::string t = "/tmp/tvx-fuzz-XXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    return t;
  }();
  static workspace::ScopedEnvironment env(workspace::Environment{[] { return temp; }, nullptr, nullptr});
  int fd = ::memfd_create("record", 0);
  if (fd < 0) return 0;
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  auto view = monitor::readDroppedMonitorFile("/proc/self/fd/" + std::to_string(fd), {1, 2});
  ::close(fd);
  if (!view) return 0;
  for (const auto& [kind, n] : view->stats.keptPoints)
    if (n > view->stats.totalPoints[kind]) std::abort();
  auto copy = monitor::writeMonitorViewCopy(*view);
  if (!copy) std::abort();
  auto text = readTextFile(*copy, size_t(1) << 30);
  if (!text || !json::parse(*text)) std::abort();
  return 0;
}
