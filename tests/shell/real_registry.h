// The method registry of the program's real service tables, for the tests that read the numbering.
#pragma once

#include "shell/desktop_service.h"
#include "shell/services.h"

namespace tovrax::shell {

inline MethodRegistry realRegistry() {
  static DesktopService desktop{DesktopDeps{}};
  ServiceInstances s{&desktop};
  return MethodRegistry(serviceTables(s));
}

}  // namespace tovrax::shell
