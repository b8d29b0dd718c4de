// XML documents exchanged with Python's plistlib, an independent implementation of the form.
// Skipped (with a message) where python3 is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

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




// The XML document of plistlib_interop.py as our reader gives it back: keys in byte order, non-negative
// integers unsigned, negative ones signed.
ValuePtr expectedTree() {
  Bytes data;
  // Bytes 0 to 199 take in NUL and values above 0x7F, so the data would not survive being treated
  // as text.
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<uint8_t>(i));
  auto u = [](uint64_t v) { return Value::unsignedInteger(v); };
  // The date is 2020-02-29T12:30:45Z, a leap day. The "unicode" value ends in U+E000, which the
  // XML reader also uses as its escape marker, so it has to come back as an ordinary character.
  return Value::dict({
      {"big", 1e21},
      {"data", data},
      {"date", Date{1582979445, 0, 0}},
      {"dict", Value::dict({{"B", u(2)}, {"a", Value::dict({{"", "empty key"}})}, {"b", u(1)}})},
      {"empty", ""},
      {"list", Value::array({u(1), "two", Value::array({3.5, Value::dict({{"deep", true}})}),
                             Value::array(std::vector<ValuePtr>{}), Value::emptyDict()})},
      {"markup", "a <b> & \"c\" 'd'"},
      {"max_unsigned", u(UINT64_MAX)},
      {"min", Value::integer(INT64_MIN)},
      {"negative", Value::integer(-42)},
      {"no", false},
      {"nodata", Bytes{}},
      {"real", 3.25},
      {"tenth", 0.1},
      {"tiny", -1e-300},
      {"unicode", "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 \xEE\x80\x80"},
      {"white", "tab\there\nline\nend  "},
      {"yes", true},
      {"zero", u(0)},
  });
}

// Gives a test a scratch directory named after the process id, so that test processes running at
// the same time do not overwrite each other's files.
class XmlPlistlib : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = findPython();
    // GTEST_SKIP returns from SetUp at once: the test body does not run and dir_ stays empty, but
    // TearDown is still called.
    if (python_.empty()) GTEST_SKIP() << "python3 not found: XML interop with plistlib not tested";
    dir_ = fs::temp_directory_path() / ("tovrax-xml-plistlib-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string python_;
  fs::path dir_;
};

TEST_F(XmlPlistlib, PlistlibDocumentDecodesToTheSameValues) {
  fs::path file = dir_ / "from-plistlib.plist";
  ASSERT_EQ(runPython(python_, {peerScript().string(), "xml", "write", file.string()}), 0);
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses round the first iterator keep this line from being parsed as a function
  // declaration.
  Bytes doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PlistFormat format;
  auto tree = DecodePlistTree(doc, &format);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(format, PlistFormat::Xml);
  EXPECT_TRUE(equalTrees(*tree, expectedTree()));
}

TEST_F(XmlPlistlib, OurDocumentDecodesInPlistlib) {
  for (const char* indent : {"\t", ""}) {
    Bytes out;
    BytesSink sink(out);
    ASSERT_TRUE(writeXmlPlist(sink, expectedTree(), indent, "1.0", 0));
    fs::path file = dir_ / "from-tovrax.plist";
    // The stream is a temporary, flushed and closed at the end of this statement, before Python
    // opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // EXPECT lets the empty indent run even if the tab failed; that pass overwrites the same file.
    EXPECT_EQ(runPython(python_, {peerScript().string(), "xml", "check", file.string()}), 0) << "indent '" << indent << "'";
  }
}

}  // namespace
}  // namespace tovrax::plist
