// Ending a benchmark driver at the first failed step, with the program's name and the error.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"

namespace tovrax::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
inline void must(Status r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

// The shortest of three runs of f, in seconds.
template <class F>
double bestOf3(F f) {
  double best = 1e30;
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace tovrax::bench
