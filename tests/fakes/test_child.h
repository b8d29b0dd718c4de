// Parts of a test that must run in a process of their own (one a test kills in the middle of its
// work, a run that ends without cleaning up): the test binary re-executed with a flag runs one
// registered routine instead of the tests. A threaded test process never forks and goes on in the
// child. Binaries with children define main() as `return tovrax::testchild::main(argc, argv);`.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "integration/sim_process.h"

namespace tovrax::testchild {

inline constexpr std::string_view kFlag = "--tovrax-test-child";

using Routine = std::function<int(const std::vector<std::string>&)>;
inline std::map<std::string, Routine>& routines() {
  static std::map<std::string, Routine> r;
  return r;
}
// Registers a routine at static initialisation: `const testchild::Register r{"name", fn};`.
struct Register {
  Register(const std::string& name, Routine routine) { routines()[name] = std::move(routine); }
};

inline int main(int argc, char** argv) {
  if (argc >= 3 && argv[1] == kFlag) {
    auto it = routines().find(argv[2]);
    if (it == routines().end()) return 127;
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Starts routine `name` of this binary in a new process; its output lines come through line().
inline std::unique_ptr<SimProcess> start(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), {std::string(kFlag), name});
  return std::make_unique<SimProcess>("/proc/self/exe", std::move(args));
}

// A line to the parent, at once.
inline void tell(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace tovrax::testchild
