// Binary documents exchanged with Python's plistlib, an independent implementation of the format.
// Skipped (with a message) where python3 is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plist/plist.h"
#include "python_peer.h"

namespace tovrax::plist {
namespace {

namespace fs = std::filesystem;
using python_peer::findPython;
using python_peer::peerScript;
using python_peer::runPython;




// The document of plistlib_interop.py, as our reader represents it: non-negative integers come
// back unsigned, negative ones signed.
ValuePtr expectedTree() {
  // Three hundred distinct strings push the object count past 255, so one-byte object references
  // no longer suffice in the binary form.
  std::vector<ValuePtr> many;
  for (int i = 0; i < 300; ++i) many.push_back(Value::string("item " + std::to_string(i)));
  std::vector<uint8_t> data;
  for (uint8_t i = 0; i < 20; ++i) data.push_back(i);
  // Any change here needs the same change in the script, since one test reads what the script
  // writes and the other has it check this tree.
  return Value::dict({
      {"ascii", "hello"},
      {"unicode", "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80"},
      {"empty", ""},
      {"zero", uint64_t{0}},
      {"small", uint64_t{255}},
      {"medium", uint64_t{65536}},
      {"negative", int64_t{-42}},
      {"min", INT64_MIN},
      {"max_signed", uint64_t{INT64_MAX}},
      {"max_unsigned", UINT64_MAX},
      {"real", 3.25},
      {"tiny", -1e-300},
      {"yes", true},
      {"no", false},
      {"data", data},
      {"date", Date::fromUnix(1582979445)},
      {"old_date", Date::fromUnix(631152000)},
      {"uid", PlistUID{300}},
      {"list", Value::array({uint64_t{1}, "two", Value::array({3.5, Value::dict({{"deep", true}})})})},
      {"many", Value::array(std::move(many))},
      {"dict", Value::dict({{"b", uint64_t{1}}, {"a", Value::dict({{"", "empty key"}})}})},
  });
}

// Equal trees, dictionaries compared as maps.
bool same(const ValuePtr& a, const ValuePtr& b, std::string path, std::string* why) {
  // A null on either side counts as a difference, even when both are null, and ends the walk
  // before kind() is called.
  if (!a || !b || a->kind() != b->kind()) {
    *why = path + ": kinds differ";
    return false;
  }
  if (a->isDict()) {
    // With equal sizes, walking the keys of one side is enough, as long as neither repeats a key.
    if (a->size() != b->size()) {
      *why = path + ": sizes differ";
      return false;
    }
    for (size_t i = 0; i < a->size(); ++i)
      if (!same(a->values()[i], b->get(a->keys()[i]), path + "/" + a->keys()[i], why)) return false;
    return true;
  }
  if (a->isArray()) {
    if (a->size() != b->size()) {
      *why = path + ": lengths differ";
      return false;
    }
    for (size_t i = 0; i < a->size(); ++i)
      if (!same(a->at(i), b->at(i), path + "/" + std::to_string(i), why)) return false;
    return true;
  }
  if (!a->equals(*b)) {
    *why = path + ": values differ";
    return false;
  }
  return true;
}

class PlistlibInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = findPython();
    // Skipping here keeps the test body from running, but TearDown still runs, hence its check for
    // an empty dir_.
    if (python_.empty()) GTEST_SKIP() << "python3 not found: plistlib interop not checked";
    // Has to be a writable array, because mkdtemp replaces the trailing X characters in place.
    char tmpl[] = "/tmp/tovrax-plistlib-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string python_;
  fs::path dir_;
};

TEST_F(PlistlibInterop, PlistlibDocumentDecodesToTheSameValues) {
  fs::path file = dir_ / "from-python.plist";
  // Zero means that the script ran to a clean end; runPython gives 127 when the program cannot be
  // started and -1 when it was killed by a signal.
  ASSERT_EQ(runPython(python_, {peerScript().string(), "binary", "write", file.string()}), 0);
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  Bytes doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ValuePtr got;
  auto [format, st] = DecodePlistBytes(doc, got);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(format, PlistFormat::Binary);
  std::string why;
  // On failure, why holds the path of the first difference, such as "/list/2/0".
  EXPECT_TRUE(same(expectedTree(), got, "", &why)) << why;
}

TEST_F(PlistlibInterop, OurDocumentDecodesInPlistlib) {
  auto doc = EncodePlistBytes(expectedTree(), PlistFormat::Binary);
  ASSERT_TRUE(doc) << doc.error().text();
  fs::path file = dir_ / "from-tovrax.plist";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // python opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(doc->data()),
                                              static_cast<std::streamsize>(doc->size()));
  EXPECT_EQ(runPython(python_, {peerScript().string(), "binary", "check", file.string()}), 0);
}

}  // namespace
}  // namespace tovrax::plist
