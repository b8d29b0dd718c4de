/*
 * Reports a file system's size and free space in bytes by asking statvfs about a path on it.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace tovrax::platform {

Result<DiskSpace> diskSpace(const std::string& path) {
  struct statvfs st{};
  if (statvfs(path.c_str(), &st) != 0) return fail(wrap("statfs " + path, sysError("statfs", errno)));
  DiskSpace d;
  // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. Widening first
  // keeps the product in 64 bits.
  d.total = uint64_t(st.f_blocks) * st.f_frsize;
  d.free = uint64_t(st.f_bfree) * st.f_frsize;
  d.available = uint64_t(st.f_bavail) * st.f_frsize;
  return d;
}

}  // namespace tovrax::platform
