// Keyed archives exchanged with Python's plistlib, an independent reader and writer of binary
// property lists with UIDs. Skipped (with a message) where python3 is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "plist/archive.h"
#include "plist/archived_classes.h"
#include "plist/testrun_config.h"
#include "python_peer.h"

namespace tovrax::plist {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// read IN OUT: loads IN as a binary property list and writes it to OUT as JSON, UIDs as
// {"$uid": n} and data as {"$data": hex}.
// write OUT: writes a keyed archive made by hand with plistlib.UID.
const char* kScript = R"PY(
import json, plistlib, sys

def plain(v):
    if isinstance(v, plistlib.UID):
        return {"$uid": v.data}
    if isinstance(v, bytes):
        return {"$data": v.hex()}
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v

U = plistlib.UID
if sys.argv[1] == "read":
    with open(sys.argv[2], "rb") as f:
        doc = plistlib.load(f, fmt=plistlib.FMT_BINARY)
    with open(sys.argv[3], "w") as f:
        json.dump(plain(doc), f)
else:
    objects = [
        "$null",
        {"$class": U(2), "NS.keys": [U(3), U(4), U(5), U(6)], "NS.objects": [U(7), U(8), U(12), U(14)]},
        {"$classname": "NSMutableDictionary", "$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"]},
        "name", "items", "when", "error",
        "tovrax",
        {"$class": U(9), "NS.objects": [U(10), U(11), U(7)]},
        {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]},
        -2, 3.5,
        {"$class": U(13), "NS.time": 0.0},
        {"$classname": "NSDate", "$classes": ["NSDate", "NSObject"]},
        {"$class": U(15), "NSCode": 4, "NSDomain": U(16), "NSUserInfo": U(17)},
        {"$classname": "NSError", "$classes": ["NSError", "NSObject"]},
        "DTXMessage",
        {"$class": U(18), "NS.keys": [U(19)], "NS.objects": [U(20)]},
        {"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]},
        "NSLocalizedDescription", "broken",
    ]
    archive = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": U(1)}, "$objects": objects}
    with open(sys.argv[2], "wb") as f:
        plistlib.dump(archive, f, fmt=plistlib.FMT_BINARY)
)PY";


// Runs python3 with the script and arguments as argv (no shell); the exit status, or -1.
int runScript(const std::string& python, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", kScript});
  return python_peer::runPython(python, std::move(args));
}

// Our tree in the script's JSON convention.
json toJson(const ValuePtr& v) {
  switch (v->kind()) {
    case Kind::String: return v->str();
    case Kind::Integer: return v->isSigned() ? json(static_cast<int64_t>(v->bits())) : json(v->bits());
    case Kind::Real: return v->realValue();
    case Kind::Boolean: return v->boolValue();
    case Kind::Uid: return json{{"$uid", v->bits()}};
    case Kind::Data: {
      std::string hex;
      char buf[3];
      for (uint8_t b : v->bytes()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
      }
      return json{{"$data", hex}};
    }
    case Kind::Array: {
      json out = json::array();
      for (const auto& x : v->items()) out.push_back(toJson(x));
      return out;
    }
    case Kind::Dict: {
      json out = json::object();
      for (size_t i = 0; i < v->size(); ++i) out[v->keys()[i]] = toJson(v->values()[i]);
      return out;
    }
    case Kind::Date: return "date";
  }
  return nullptr;
}

class ArchivePlistlib : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = python_peer::findPython();
    if (python_.empty()) GTEST_SKIP() << "python3 not found: plistlib interoperability not checked";
    dir_ = fs::temp_directory_path() / ("tovrax-archive-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The archive as plistlib reads it, in the JSON convention.
  json readWithPlistlib(const Bytes& bytes) {
    fs::path in = dir_ / "in.plist", out = dir_ / "out.json";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(runScript(python_, {"read", in.string(), out.string()}), 0);
    std::ifstream f(out);
    return json::parse(f, nullptr, false);
  }

  std::string python_;
  fs::path dir_;
};

TEST_F(ArchivePlistlib, ArchivesReadAsPlistsWithUids) {
  ArchivedTestConfiguration config;
  config.testBundleURL = "/tmp/UITests.xctest";
  config.testsToRun = {"Suite/testA()"};
  const ArchiveValue values[] = {
      "x",
      ArchiveDict{{"text", "h\xC3\xA9llo"},
                  {"numbers", ArchiveList{int64_t{-1}, uint64_t{1} << 63, 2.5, int32_t{7}}},
                  {"flags", ArchiveList{true, false}},
                  {"data", Bytes{0, 1, 0xff}},
                  {"null", ArchivedNull{}},
                  {"uuid", newArchivedUUID()},
                  {"url", ArchivedURL{"/tmp/a b"}}},
      config,
  };
  for (const auto& v : values) {
    auto tree = buildArchiveGraph(v);
    auto bytes = archiveObject(v);
    ASSERT_TRUE(tree && bytes);
    json got = readWithPlistlib(*bytes);
    ASSERT_FALSE(got.is_discarded());
    EXPECT_EQ(got, toJson(*tree));
    EXPECT_EQ(got["$top"], (json{{"root", {{"$uid", 1}}}}));
    EXPECT_EQ(got["$version"], 100000);
    EXPECT_TRUE(got["$version"].is_number_integer());
  }
}

TEST_F(ArchivePlistlib, ArchivesWrittenByPlistlibDecode) {
  fs::path path = dir_ / "py.plist";
  ASSERT_EQ(runScript(python_, {"write", path.string()}), 0);
  std::ifstream f(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto r = unarchiveObjects(bytes);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const ArchiveDict* d = (*r)[0].asDict();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->at("name").asString(), "tovrax");
  EXPECT_EQ(archiveValueText(d->at("items")), "[-2 3.5 tovrax]");
  const ArchivedDate* when = d->at("when").get<ArchivedDate>();
  ASSERT_TRUE(when);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(when->timestamp.time_since_epoch()).count(), 978307200);
  const ArchivedError* err = d->at("error").get<ArchivedError>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "broken (Error Domain=DTXMessage Code=4)");
}

}  // namespace
}  // namespace tovrax::plist
