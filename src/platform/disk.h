// Free and total space of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tovrax::platform {

struct DiskSpace {
  uint64_t total = 0;      // bytes of the file system
  uint64_t free = 0;       // bytes not in use
  uint64_t available = 0;  // bytes an unprivileged user may still write
};

Result<DiskSpace> diskSpace(const std::string& path);

}  // namespace tovrax::platform
