#include "base/spawn.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <memory>

#include "base/log.h"

namespace {
// The stack of the most recent throw on this thread, so that a caught worker failure can be logged
// with the place it came from rather than the launcher that caught it.
constexpr int kMaxFrames = 48;
thread_local void* t_throwFrames[kMaxFrames];
thread_local int t_throwCount = 0;
thread_local void* t_throwObject = nullptr;
thread_local uint64_t t_throwId = 0;

// Exceptions thrown and not yet destroyed, with their throw number, so that a recorded stack is
// matched only to the exception it was recorded for (an address can be reused by a later one).
struct LiveThrow {
  void (*dest)(void*);
  uint64_t id;
};
std::mutex& liveMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<void*, LiveThrow>& liveThrows() {
  static auto* m = new std::unordered_map<void*, LiveThrow>;
  return *m;
}
std::atomic<uint64_t> g_nextThrowId{0};

void destroyThrown(void* obj) {
  void (*dest)(void*) = nullptr;
  {
    std::lock_guard lock(liveMutex());
    auto it = liveThrows().find(obj);
    if (it != liveThrows().end()) {
      dest = it->second.dest;
      liveThrows().erase(it);
    }
  }
  if (dest) dest(obj);
}
}  // namespace

namespace __cxxabiv1 {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
// Interposes the C++ runtime's throw: records the stack, then throws as usual.
extern "C" void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  t_throwCount = backtrace(t_throwFrames, kMaxFrames);
  t_throwObject = obj;
  t_throwId = ++g_nextThrowId;
  {
    std::lock_guard lock(liveMutex());
    liveThrows()[obj] = LiveThrow{dest, t_throwId};
  }
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(obj, type, destroyThrown);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace tovrax {
namespace {

// "binary(_ZN3foo3barEv+0x1f) [0x...]" -> "binary(foo::bar()+0x1f) [0x...]"
std::string symbolLine(const char* raw) {
  std::string line = raw ? raw : "?";
  size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && d) line = line.substr(0, open + 1) + d + line.substr(plus);
  std::free(d);
  return line;
}

std::string formatFrames(void* const* frames, int n, int skip) {
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbolLine(syms ? syms[i] : nullptr);
  }
  std::free(syms);
  return out;
}

// The object of the exception being handled. libstdc++'s exception_ptr is one pointer to it, the same
// pointer the runtime hands to __cxa_throw.
void* currentExceptionObject() {
  std::exception_ptr p = std::current_exception();
  static_assert(sizeof(p) == sizeof(void*));
  void* obj = nullptr;
  std::memcpy(&obj, static_cast<void*>(&p), sizeof obj);
  return obj;
}

// The throw site's stack when the runtime recorded one, else the catcher's.
std::string thrownStack() {
  // Only a stack recorded for this very exception (not an older one caught and forgotten).
  void* obj = currentExceptionObject();
  bool mine = false;
  if (t_throwCount > 0 && obj && obj == t_throwObject) {
    std::lock_guard lock(liveMutex());
    auto it = liveThrows().find(obj);
    mine = it != liveThrows().end() && it->second.id == t_throwId;
  }
  if (mine) {
    // Frame 0 is the interposed __cxa_throw itself.
    std::string s = formatFrames(t_throwFrames, t_throwCount, 1);
    t_throwCount = 0;
    return s;
  }
  return currentStack(2);
}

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
  return formatFrames(frames, n, 1 + skip);
}

std::string panicStack() { return thrownStack(); }

std::string panicText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "exception of type " + demangledCurrentExceptionType();
  }
}

bool runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    // The stack first: working out the text rethrows, which would record a new throw site.
    std::string stack = panicStack();
    std::string panic = panicText();
    log::error("worker panicked", {{"name", name}, {"panic", panic}, {"stack", stack}});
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
