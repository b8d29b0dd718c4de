#include "base/spawn.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "base/log.h"

namespace tovrax {
namespace {

void nameThread(const std::string& name) {
  // The kernel keeps 15 characters.
  std::string shortName = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

std::string demangledCurrentExceptionType() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : t->name();
  std::free(d);
  return out;
}

}  // namespace

std::string currentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += syms ? syms[i] : "?";
  }
  std::free(syms);
  return out;
}

bool runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log::error("worker panicked", {{"worker", name},
                                   {"error", e.what()},
                                   {"type", demangledCurrentExceptionType()},
                                   {"stack", currentStack(1)}});
  } catch (...) {
    log::error("worker panicked", {{"worker", name},
                                   {"error", "non-standard exception"},
                                   {"type", demangledCurrentExceptionType()},
                                   {"stack", currentStack(1)}});
  }
  return false;
}

void spawn(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    nameThread(name);
    runGuarded(name, fn);
  }).detach();
}

Worker spawnJoinable(std::string name, std::function<void()> fn) {
  Worker w;
  w.t_ = std::thread([name = std::move(name), fn = std::move(fn)] {
    nameThread(name);
    runGuarded(name, fn);
  });
  return w;
}

}  // namespace tovrax
