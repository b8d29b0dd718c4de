#include "app/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"

namespace tovrax::app {

Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(sysError("cannot determine the home folder: look up user", rc));
  if (!found || !found->pw_dir || !*found->pw_dir)
    return fail("cannot determine the home folder: user " + std::to_string(getuid()) + " has no home folder");
  return std::string(found->pw_dir);
}

Result<std::string> productDir() {
  auto home = TRY(homeDir());
  return joinPath(home, kProductFolderName);
}

}  // namespace tovrax::app
