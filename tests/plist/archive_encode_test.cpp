// Keyed-archive encoding: the top-level layout, the object tables of generic values and of the
// archived classes, and the values that have no archive form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "plist/archive.h"
#include "plist/archived_classes.h"
#include "plist/plist.h"

namespace tovrax::plist {
namespace {

using namespace archive_test;

TEST(ArchiveEncode, TopLevelHasExactlyTheFourEntriesAndAnUnsignedVersion) {
  auto bytes = archiveObject("x");
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto tree = DecodePlistTree(*bytes);
  ASSERT_TRUE(tree);
  EXPECT_EQ(canon(*tree),
            canon(Value::dict({{"$archiver", "NSKeyedArchiver"},
                               {"$version", uint64_t{100000}},
                               {"$top", Value::dict({{"root", U(1)}})},
                               {"$objects", Value::array({"$null", "x"})}})));
  // Written as a binary property list, never as a real number.
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  auto version = (*tree)->get("$version");
  EXPECT_TRUE(version->isInteger() && !version->isSigned());
}

struct TableCase {
  const char* name;
  ArchiveValue value;
  ValuePtr objects;
};

TEST(ArchiveEncode, GenericValuesGiveTheirObjectTables) {
  auto nsArray = [] { return classRec({"NSArray", "NSObject"}); };
  auto nsDict = [] { return classRec({"NSDictionary", "NSObject"}); };
  const TableCase cases[] = {
      {"one string", "x", Value::array({"$null", "x"})},
      {"dictionary k=1", ArchiveDict{{"k", 1}},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.keys", Value::array({U(3)})}, {"NS.objects", Value::array({U(4)})}}),
                     nsDict(), "k", int64_t{1}})},
      {"empty list", ArchiveList{},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.objects", Value::array(std::vector<ValuePtr>{})}}), nsArray()})},
      {"empty dictionary", ArchiveDict{},
       Value::array({"$null",
                     Value::dict({{"$class", U(2)}, {"NS.keys", Value::array(std::vector<ValuePtr>{})}, {"NS.objects", Value::array(std::vector<ValuePtr>{})}}),
                     nsDict()})},
      {"two equal strings are not shared", ArchiveList{"a", "a"},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.objects", Value::array({U(3), U(4)})}}), nsArray(),
                     "a", "a"})},
      {"nested list is depth-first", ArchiveList{ArchiveList{"x"}, "y"},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.objects", Value::array({U(3), U(6)})}}), nsArray(),
                     Value::dict({{"$class", U(4)}, {"NS.objects", Value::array({U(5)})}}), nsArray(), "x", "y"})},
      {"keys before values", ArchiveDict{{"a", ArchiveList{}}, {"b", "v"}},
       Value::array({"$null",
                     Value::dict({{"$class", U(2)},
                                  {"NS.keys", Value::array({U(3), U(4)})},
                                  {"NS.objects", Value::array({U(5), U(7)})}}),
                     nsDict(), "a", "b", Value::dict({{"$class", U(6)}, {"NS.objects", Value::array(std::vector<ValuePtr>{})}}), nsArray(),
                     "v"})},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(objectsOf(c.value)), canon(c.objects)) << c.name;
}

TEST(ArchiveEncode, ListOfStringsMatchesGenericList) {
  EXPECT_EQ(canon(graphOf(std::vector<std::string>{"a", "b"})), canon(graphOf(ArchiveList{"a", "b"})));
}

TEST(ArchiveEncode, PrimitivesAreStoredAsTheirOwnKind) {
  struct Case {
    const char* name;
    ArchiveValue value;
    ValuePtr node;
  };
  const Case cases[] = {
      {"bool", true, Value::boolean(true)},
      {"int32", int32_t{-7}, Value::integer(-7)},
      {"int64", int64_t{-1} << 40, Value::integer(int64_t{-1} << 40)},
      {"long long", -5LL, Value::integer(-5)},
      {"uint64", UINT64_MAX, Value::unsignedInteger(UINT64_MAX)},
      {"unsigned long long", 5ULL, Value::unsignedInteger(5)},
      {"float", 1.5f, Value::real(1.5, false)},
      {"double", 2.25, Value::real(2.25)},
      {"bytes", Bytes{1, 2}, Value::data(Bytes{1, 2})},
      {"string view", std::string_view("sv"), Value::string("sv")},
  };
  for (const auto& c : cases) {
    auto objects = objectsOf(c.value);
    ASSERT_TRUE(objects) << c.name;
    EXPECT_EQ(canon(objects->at(1)), canon(c.node)) << c.name;
  }
}

TEST(ArchiveEncode, ValuesWithoutArchiveFormFailNamingTheType) {
  struct Case {
    const char* name;
    ArchiveValue value;
    const char* type;
  };
  const Case cases[] = {
      {"int8", int8_t{1}, "int8"},
      {"int16", int16_t{1}, "int16"},
      {"uint8", uint8_t{1}, "uint8"},
      {"uint16", uint16_t{1}, "uint16"},
      {"uint32", uint32_t{1}, "uint32"},
      {"empty value", ArchiveValue{}, "nil"},
      {"date record", ArchivedDate{}, "ArchivedDate"},
      {"error record", ArchivedError{}, "ArchivedError"},
      {"value record", ArchivedValue{}, "ArchivedValue"},
      {"cluster record", ArchivedClusterInfo{}, "ArchivedClusterInfo"},
      {"message record", ArchivedTapMessage3{}, "ArchivedTapMessage3"},
      {"nested in a list", ArchiveList{"ok", ArchiveList{uint16_t{1}}}, "uint16"},
      {"nested in a dictionary", ArchiveDict{{"k", int8_t{1}}}, "int8"},
      {"nested in a typed list", ArchivedSet{{uint32_t{1}}}, "uint32"},
      {"nested in capabilities", ArchivedCapabilities{{{"k", ArchivedDate{}}}}, "ArchivedDate"},
  };
  for (const auto& c : cases) {
    auto bytes = archiveObject(c.value);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_TRUE(bytes.error().is(errArchiveUnsupportedType)) << c.name;
    EXPECT_EQ(bytes.error().text(), std::string("keyed archive: unsupported value type ") + c.type) << c.name;
  }
}

TEST(ArchiveEncode, ArchivedClassesGiveTheirObjectTables) {
  const TableCase cases[] = {
      {"null", ArchivedNull{}, Value::array({"$null", Value::dict({{"$class", U(2)}}), classRec({"NSNull", "NSObject"})})},
      {"uuid", ArchivedUUID{Bytes{1, 2, 3}},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.uuidbytes", Value::data(Bytes{1, 2, 3})}}),
                     classRec({"NSUUID", "NSObject"})})},
      {"url: object, class record, text", ArchivedURL{"/tmp/T.xctest"},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.base", U(0)}, {"NS.relative", U(3)}}),
                     classRec({"NSURL", "NSObject"}), "file:///tmp/T.xctest"})},
      {"array", ArchivedArray{{"a"}},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.objects", Value::array({U(3)})}}),
                     classRec({"NSArray", "NSObject"}), "a"})},
      {"derived array", ArchivedDerivedArray{{"a"}},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.objects", Value::array({U(3)})}}),
                     classRec({"NSMutableArray", "NSArray", "NSObject"}), "a"})},
      {"set", ArchivedSet{{"a"}},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"NS.objects", Value::array({U(3)})}}),
                     classRec({"NSSet", "NSObject"}), "a"})},
      {"dictionary", ArchivedDictionary{{{"k", "v"}}},
       Value::array({"$null",
                     Value::dict({{"$class", U(2)}, {"NS.keys", Value::array({U(3)})}, {"NS.objects", Value::array({U(4)})}}),
                     classRec({"NSMutableDictionary", "NSDictionary", "NSObject"}), "k", "v"})},
      {"capabilities: dictionary after the class record", ArchivedCapabilities{{{"c", true}}},
       Value::array({"$null", Value::dict({{"$class", U(2)}, {"capabilities-dictionary", U(3)}}),
                     classRec({"XCTCapabilities", "NSObject"}),
                     Value::dict({{"$class", U(4)}, {"NS.keys", Value::array({U(5)})}, {"NS.objects", Value::array({U(6)})}}),
                     classRec({"NSDictionary", "NSObject"}), "c", true})},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(objectsOf(c.value)), canon(c.objects)) << c.name;
}

TEST(ArchiveEncode, ClassRecordsAreNeverShared) {
  auto objects = objectsOf(ArchiveList{ArchivedNull{}, ArchivedNull{}});
  ASSERT_TRUE(objects);
  // outer list 1, its class 2, then each null object directly followed by its own class record.
  EXPECT_EQ(canon(objects->at(3)), canon(Value::dict({{"$class", U(4)}})));
  EXPECT_EQ(canon(objects->at(5)), canon(Value::dict({{"$class", U(6)}})));
  EXPECT_EQ(objects->size(), 7u);
}

TEST(ArchiveEncode, RandomUuidsAreVersionFourAndDistinct) {
  auto a = newRandomUuid(), b = newRandomUuid();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
  EXPECT_EQ(newArchivedUUID().bytes.size(), 16u);
}

}  // namespace
}  // namespace tovrax::plist
