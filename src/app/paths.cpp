#include "app/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"

namespace tovrax::app {

Error errnoError(std::string_view context, int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return Error(std::string(context) + ": " + cause);
}

Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(errnoError("cannot determine the home folder: look up user", rc));
  if (!found || !found->pw_dir || !*found->pw_dir)
    return fail("cannot determine the home folder: user " + std::to_string(getuid()) + " has no home folder");
  return std::string(found->pw_dir);
}

Result<std::string> productDir() {
  auto home = TRY(homeDir());
  return joinPath(home, kProductFolderName);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return fail("mkdir: empty path");
  return ensureDir(path, static_cast<mode_t>(mode));
}

Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  return writeFileAtomic(path, data, static_cast<mode_t>(mode));
}

Result<std::string> readWholeFile(const std::string& path, size_t cap) { return readTextFile(path, cap); }

}  // namespace tovrax::app
