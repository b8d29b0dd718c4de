// Python's json module as an independent reader of our JSON files: numbers are read as their
// digits (parse_int and parse_float give text), so a check can compare them verbatim.
#pragma once

#include <unistd.h>

#include <string>

#include "plist/python_peer.h"

namespace tovrax::monitor::testing {

// Debian's own python3, the one that sees Debian's Python packages.
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool havePython() { return ::access(kPython, X_OK) == 0; }

// Loads the file with json.load and evaluates `check`, a Python expression over `d`; the exit
// status is 0 when it holds, 1 when it does not, 2 when the file is not JSON.
inline int pythonJsonCheck(const std::string& file, const std::string& check) {
  std::string script =
      "import json, sys\n"
      "try:\n"
      "    d = json.load(open(sys.argv[1], encoding='utf-8'), parse_int=str, parse_float=str)\n"
      "except Exception as e:\n"
      "    print(e, file=sys.stderr); sys.exit(2)\n"
      "ok = eval(sys.argv[2])\n"
      "if not ok: print(repr(d)[:2000], file=sys.stderr)\n"
      "sys.exit(0 if ok else 1)\n";
  return plist::python_peer::runPython(kPython, {"-c", script, file, check});
}

}  // namespace tovrax::monitor::testing
