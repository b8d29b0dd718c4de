// Python's plistlib as an independent peer for the property-list tests: finding python3 on PATH,
// the peer script beside these tests, and running python with an argument vector (no shell).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tovrax::plist::python_peer {

// python3 on PATH, or empty when there is none (the tests then skip with a message).
inline std::string findPython() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    std::filesystem::path cand = std::filesystem::path(dir) / "python3";
    if (!dir.empty() && ::access(cand.c_str(), X_OK) == 0) return cand.string();
    start = end + 1;
  }
  return "";
}

// The peer script, plistlib_interop.py.
inline std::filesystem::path peerScript() {
  const char* src = std::getenv("TOVRAX_SOURCE_DIR");
  if (src) return std::filesystem::path(src) / "tests/plist/plistlib_interop.py";
  return std::filesystem::path(__FILE__).parent_path() / "plistlib_interop.py";
}

// Runs python with args as its argument vector; the exit status, or -1.
inline int runPython(const std::string& python, std::vector<std::string> args) {
  args.insert(args.begin(), python);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execv(python.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tovrax::plist::python_peer
