// Shared fixture of the table tests: a resource folder with a dictionary trained here, and the
// tables built from it once per test process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tovrax::tables::testing {

// Message-like samples that a dictionary is trained on.
std::vector<std::string> dictionarySamples(int count, int seed);
// A Zstandard dictionary trained on dictionarySamples; fails the test on a training error.
Bytes trainDictionary(int seed);
// Compresses `data` into one frame that names the dictionary's id.
Bytes compressWithDictionary(const std::string& data, const Bytes& dict);
// The dictionary that initAll loaded from the test resource folder.
const Bytes& resourceDictionary();
// A fresh, empty temporary folder.
std::filesystem::path makeTempDir(const std::string& tag);

}  // namespace tovrax::tables::testing
