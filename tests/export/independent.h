// Runs Debian's own readers (openpyxl, csv, the sqlite3 program) on an exported file through
// independent_readers.py and answers what they found.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "plist/python_peer.h"

namespace tovrax::exporter::testing {

// Debian's Python: its packages are not seen by the python3 on PATH.
inline constexpr const char* kDebianPython = "/usr/bin/python3";

inline std::optional<Json> readIndependently(const std::string& kind, const std::filesystem::path& file) {
  if (::access(kDebianPython, X_OK) != 0) return std::nullopt;
  const char* src = std::getenv("TOVRAX_SOURCE_DIR");
  std::filesystem::path script = std::filesystem::path(src ? src : ".") / "tests/export/independent_readers.py";
  std::filesystem::path out = file;
  out += ".reader.json";
  int rc = plist::python_peer::runPython(kDebianPython, {script.string(), kind, file.string(), out.string()});
  EXPECT_EQ(rc, 0) << kind << " reader failed on " << file;
  if (rc != 0) return std::nullopt;
  auto text = readTextFile(out, size_t{64} << 20);
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j) return std::nullopt;
  return *j;
}

}  // namespace tovrax::exporter::testing
