#include "app/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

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
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + path + ": not a directory");
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(makeDirs(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + path, errno));
  return ok();
}

Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  std::string tmp = joinPath(dir, "." + base + ".tmp" + std::to_string(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open " + tmp, errno));
  auto abort = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  ::fchmod(fd, mode);  // the creation mask must not widen or narrow what we ask for
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abort(errnoError("write " + tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abort(errnoError("sync " + tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(errnoError("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + tmp + " " + path, e));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Result<std::string> readWholeFile(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errnoError("read " + path, e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {
      ::close(fd);
      return fail("read " + path + ": file is larger than " + std::to_string(cap) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tovrax::app
