// Keyed-archive decoding: top-level checks, the top objects, the generic objects, the guards against
// cycles and blown-up graphs, and how failures are reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_test_util.h"
#include "base/log.h"
#include "plist/archive.h"
#include "plist/archived_classes.h"

namespace tovrax::plist {
namespace {

using namespace archive_test;

Result<ArchiveList> decode(std::vector<ValuePtr> objects, ValuePtr top = nullptr) {
  return unarchiveObjects(archiveOf(std::move(objects), std::move(top)));
}

// An object dictionary of class record `cls` with further entries.
ValuePtr obj(uint64_t cls, std::vector<std::pair<std::string, ValuePtr>> entries = {}) {
  std::vector<std::string> keys = {"$class"};
  std::vector<ValuePtr> values = {U(cls)};
  for (auto& [k, v] : entries) {
    keys.push_back(k);
    values.push_back(v);
  }
  return Value::dict(std::move(keys), std::move(values));
}

ValuePtr uids(std::initializer_list<uint64_t> list) {
  std::vector<ValuePtr> out;
  for (uint64_t u : list) out.push_back(U(u));
  return Value::array(std::move(out));
}

ValuePtr listObj(uint64_t cls, std::initializer_list<uint64_t> items) { return obj(cls, {{"NS.objects", uids(items)}}); }

ValuePtr dictObj(uint64_t cls, std::initializer_list<uint64_t> keys, std::initializer_list<uint64_t> values) {
  return obj(cls, {{"NS.keys", uids(keys)}, {"NS.objects", uids(values)}});
}

ValuePtr nsArray() { return classRec({"NSArray", "NSObject"}); }
ValuePtr nsDict() { return classRec({"NSDictionary", "NSObject"}); }

void expectFailure(const Result<ArchiveList>& r, const std::string& text, const char* name = "") {
  ASSERT_FALSE(r) << name;
  EXPECT_NE(r.error().text().find(text), std::string::npos) << name << ": " << r.error().text();
}

TEST(ArchiveDecode, ArchivesOfTheEncoderDecodeToTheirValues) {
  auto x = unarchiveObjects(*archiveObject("x"));
  ASSERT_TRUE(x) << x.error().text();
  ASSERT_EQ(x->size(), 1u);
  EXPECT_EQ(*(*x)[0].asString(), "x");

  auto d = unarchiveObjects(*archiveObject(ArchiveDict{{"k", 1}}));
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->size(), 1u);
  const ArchiveDict* dict = (*d)[0].asDict();
  ASSERT_TRUE(dict);
  ASSERT_EQ(dict->size(), 1u);
  EXPECT_EQ(dict->at("k").asInt(), 1);

  ArchiveValue nested = ArchiveDict{{"list", ArchiveList{"a", uint64_t{2}, 1.5, true, Bytes{9}}}, {"empty", ArchiveDict{}}};
  auto n = unarchiveObjects(*archiveObject(nested));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(archiveValueText((*n)[0]), "map[empty:map[] list:[a 2 1.5 true [9]]]");
}

TEST(ArchiveDecode, NumberedTopObjectsComeInOrder) {
  auto two = decode({Value::string("$null"), Value::string("a"), Value::string("b")},
                    Value::dict({{"$1", U(1)}, {"$0", U(2)}}));
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(*(*two)[0].asString(), "b");
  EXPECT_EQ(*(*two)[1].asString(), "a");

  auto none = decode({Value::string("$null")}, Value::emptyDict());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  expectFailure(decode({Value::string("$null"), Value::string("a")}, Value::dict({{"$1", U(1)}})), "$0");
  expectFailure(decode({Value::string("$null"), Value::string("a")}, Value::dict({{"$0", uint64_t{1}}})), "$0");
  expectFailure(decode({Value::string("$null"), Value::string("a")}, Value::dict({{"root", uint64_t{1}}})), "root");
}

TEST(ArchiveDecode, TopLevelChecksComeInOrder) {
  auto top = [](std::vector<std::pair<std::string, ValuePtr>> entries) {
    std::vector<std::string> k;
    std::vector<ValuePtr> v;
    for (auto& [a, b] : entries) {
      k.push_back(a);
      v.push_back(b);
    }
    auto bytes = EncodePlistBytes(Value::dict(std::move(k), std::move(v)), PlistFormat::Binary);
    return unarchiveObjects(*bytes);
  };
  ValuePtr archiver = Value::string("NSKeyedArchiver"), version = Value::unsignedInteger(100000),
           topDict = Value::dict({{"root", U(1)}}), objects = Value::array({"$null", "x"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ValuePtr>> entries;
    const char* error;
  };
  const Case cases[] = {
      {"no archiver, checked before anything else", {}, "keyed archive: no $archiver entry"},
      {"other archiver", {{"$archiver", Value::string("NSArchiver")}, {"$version", version}, {"$top", topDict}, {"$objects", objects}},
       "keyed archive: $archiver is not NSKeyedArchiver"},
      {"no top", {{"$archiver", archiver}, {"$version", version}, {"$objects", objects}}, "keyed archive: no $top entry"},
      {"no objects", {{"$archiver", archiver}, {"$version", version}, {"$top", topDict}}, "keyed archive: no $objects entry"},
      {"no version", {{"$archiver", archiver}, {"$top", topDict}, {"$objects", objects}}, "keyed archive: no $version entry"},
      {"real version", {{"$archiver", archiver}, {"$version", Value::real(100000.0)}, {"$top", topDict}, {"$objects", objects}},
       "keyed archive: unsupported $version"},
      {"other version", {{"$archiver", archiver}, {"$version", Value::unsignedInteger(99999)}, {"$top", topDict}, {"$objects", objects}},
       "keyed archive: unsupported $version"},
      {"text version", {{"$archiver", archiver}, {"$version", Value::string("100000")}, {"$top", topDict}, {"$objects", objects}},
       "keyed archive: unsupported $version"},
      {"objects not an array", {{"$archiver", archiver}, {"$version", version}, {"$top", topDict}, {"$objects", Value::emptyDict()}},
       "$objects"},
      {"top not a dictionary", {{"$archiver", archiver}, {"$version", version}, {"$top", objects}, {"$objects", objects}},
       "$top"},
  };
  for (const auto& c : cases) {
    auto r = top(c.entries);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errArchiveInvalid)) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
  auto ok = top({{"$archiver", archiver}, {"$version", version}, {"$top", topDict}, {"$objects", objects}});
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST(ArchiveDecode, InputThatIsNoArchive) {
  Bytes junk = {'n', 'o', 'p', 'e', 0xff, 0x00};
  auto r = unarchiveObjects(junk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errPlistMalformed) || r.error().is(errPlistNotRecognized)) << r.error().text();

  auto list = unarchiveObjects(*EncodePlistBytes(Value::array({"a"}), PlistFormat::Binary));
  expectFailure(list, "not a dictionary");

  // Other property-list forms are read too.
  auto xml = EncodePlistBytes(Value::dict({{"$archiver", "NSKeyedArchiver"},
                                           {"$version", uint64_t{100000}},
                                           {"$top", Value::dict({{"root", U(1)}})},
                                           {"$objects", Value::array({"$null", "x"})}}),
                              PlistFormat::Xml);
  auto fromXml = unarchiveObjects(*xml);
  ASSERT_TRUE(fromXml) << fromXml.error().text();
  EXPECT_EQ(*(*fromXml)[0].asString(), "x");
}

TEST(ArchiveDecode, GenericObjectsByClass) {
  ValuePtr null = Value::string("$null");
  struct Case {
    const char* name;
    std::vector<ValuePtr> objects;
    const char* text;  // archiveValueText of the root
  };
  const Case cases[] = {
      {"NSArray", {null, listObj(2, {3, 4}), nsArray(), Value::string("a"), Value::string("b")}, "[a b]"},
      {"NSArray with further entries is still a list",
       {null, obj(2, {{"NS.objects", uids({3})}, {"extra", Value::string("?")}}), nsArray(), Value::string("a")}, "[a]"},
      {"NSSet", {null, listObj(2, {3}), classRec({"NSSet", "NSObject"}), Value::string("a")}, "[a]"},
      {"NSMutableArray", {null, listObj(2, {3}), classRec({"NSMutableArray", "NSArray", "NSObject"}), Value::string("a")}, "[a]"},
      {"NSMutableSet", {null, listObj(2, {3}), classRec({"NSMutableSet", "NSSet", "NSObject"}), Value::string("a")}, "[a]"},
      {"NSDictionary", {null, dictObj(2, {3}, {4}), nsDict(), Value::string("k"), Value::string("v")}, "map[k:v]"},
      {"NSMutableDictionary", {null, dictObj(2, {3}, {4}), classRec({"NSMutableDictionary"}), Value::string("k"), Value::string("v")},
       "map[k:v]"},
      {"NSMutableData", {null, obj(2, {{"NS.data", Value::data(Bytes{1, 2})}}), classRec({"NSMutableData"})}, "[1 2]"},
      {"NSMutableData without data", {null, obj(2), classRec({"NSMutableData"})}, "<nil>"},
      {"NSMutableString", {null, obj(2, {{"NS.string", Value::string("s")}}), classRec({"NSMutableString"})}, "s"},
      {"shared reference decoded twice", {null, listObj(2, {3, 3}), nsArray(), Value::string("a")}, "[a a]"},
      {"shared list decoded twice", {null, listObj(2, {3, 3}), nsArray(), listObj(2, {})}, "[[] []]"},
      {"integer key", {null, dictObj(2, {3}, {4}), nsDict(), Value::unsignedInteger(5), Value::string("v")}, "map[5:v]"},
      {"signed and real keys", {null, dictObj(2, {3, 4}, {5, 5}), nsDict(), Value::integer(-5), Value::real(1.5), Value::string("v")},
       "map[-5:v 1.5:v]"},
      {"more values than keys", {null, dictObj(2, {3}, {4, 4}), nsDict(), Value::string("k"), Value::string("v")}, "map[k:v]"},
      {"repeated key: the later wins", {null, dictObj(2, {3, 3}, {4, 5}), nsDict(), Value::string("k"), Value::string("a"), Value::string("b")},
       "map[k:b]"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.objects);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ(archiveValueText((*r)[0]), c.text) << c.name;
  }
}

TEST(ArchiveDecode, ScalarsKeepTheirStoredKind) {
  auto r = decode({Value::string("$null"), listObj(2, {3, 4, 5, 6, 7, 8}), nsArray(), Value::integer(-3),
                   Value::unsignedInteger(3), Value::real(2.5), Value::real(0.5, false), Value::boolean(true),
                   Value::data(Bytes{7})});
  ASSERT_TRUE(r) << r.error().text();
  const ArchiveList& l = *(*r)[0].asList();
  EXPECT_EQ(*l[0].get<int64_t>(), -3);
  EXPECT_EQ(*l[1].get<uint64_t>(), 3u);
  EXPECT_EQ(*l[2].get<double>(), 2.5);
  EXPECT_EQ(*l[3].get<float>(), 0.5f);
  EXPECT_EQ(*l[4].get<bool>(), true);
  EXPECT_EQ(*l[5].asBytes(), Bytes{7});
}

TEST(ArchiveDecode, MalformedGraphsFail) {
  ValuePtr null = Value::string("$null");
  struct Case {
    const char* name;
    std::vector<ValuePtr> objects;
    const char* error;
  };
  const Case cases[] = {
      {"root beyond the table", {null}, "reference 1 is beyond the object table of 1 entries"},
      {"item equal to the table length", {null, listObj(2, {4}), nsArray(), null}, "reference 4 is beyond"},
      {"class given as a string", {null, Value::dict({{"$class", "NSArray"}, {"NS.objects", uids({})}})},
       "class reference is not a UID: string \"NSArray\""},
      {"no class", {null, Value::dict({{"NS.objects", uids({})}})}, "class reference is not a UID: nothing"},
      {"class record beyond the table", {null, listObj(9, {})}, "reference 9 is beyond"},
      {"class record not a dictionary", {null, listObj(2, {}), Value::string("NSArray")}, "class record 2"},
      {"class name not text", {null, listObj(2, {}), Value::dict({{"$classname", 1}})}, "class name"},
      {"items not an array", {null, obj(2, {{"NS.objects", U(3)}}), nsArray(), null}, "list items is not an array"},
      {"item not a UID", {null, obj(2, {{"NS.objects", Value::array({3})}}), nsArray()}, "instead of a UID"},
      {"bare array entry", {null, Value::array({"a"})}, "unsupported object-table entry 1: array"},
      {"UID entry", {null, U(0)}, "unsupported object-table entry 1: UID 0"},
      {"date entry", {null, Value::date(Date::fromUnix(0))}, "unsupported object-table entry 1: date"},
      {"text key then integer key", {null, dictObj(2, {3, 4}, {3, 3}), nsDict(), Value::string("k"), Value::integer(1)},
       "dictionary key 1 is not text"},
      {"fewer values than keys", {null, dictObj(2, {3, 3}, {3}), nsDict(), Value::string("k")}, "2 keys has 1 values"},
      {"dictionary without keys", {null, obj(2, {{"NS.objects", uids({})}}), nsDict()}, "dictionary keys is not an array"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.objects);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errArchiveInvalid)) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(ArchiveDecode, UnknownClassFailsEvenDeepInside) {
  auto r = decode({Value::string("$null"), listObj(2, {3}), nsArray(), dictObj(4, {5}, {6}), nsDict(),
                   Value::string("k"), obj(7), classRec({"MyCustomThing", "NSObject"})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errArchiveUnknownClass));
  EXPECT_EQ(r.error().text(), "keyed archive: unknown class \"MyCustomThing\"");
}

TEST(ArchiveDecode, CyclesAndBlownUpGraphsFailCleanly) {
  ValuePtr null = Value::string("$null");
  struct Case {
    const char* name;
    std::vector<ValuePtr> objects;
    const char* error;
  };
  // Each list refers to the next one twice: 2^40 values if decoded in full.
  std::vector<ValuePtr> doubling = {null};
  for (uint64_t i = 1; i <= 40; ++i) doubling.push_back(listObj(41, {i + 1, i + 1}));
  doubling[40] = listObj(41, {});
  doubling.push_back(nsArray());
  // 1000 lists nested in one another.
  std::vector<ValuePtr> deep = {null, nsArray()};
  for (uint64_t i = 2; i < 1002; ++i) deep.push_back(listObj(1, {i + 1}));
  deep.push_back(Value::string("bottom"));
  const Case cases[] = {
      {"list holding itself", {null, listObj(2, {1}), nsArray()}, "object 1 refers to itself"},
      {"cycle through a dictionary", {null, listObj(2, {3}), nsArray(), dictObj(4, {5}, {1}), nsDict(), Value::string("k")},
       "object 1 refers to itself"},
      {"cycle through lenient capabilities is not swallowed",
       {null, obj(2, {{"capabilities-dictionary", U(3)}}), classRec({"XCTCapabilities"}), dictObj(4, {5}, {1}), nsDict(),
        Value::string("k")},
       "refers to itself"},
      {"cycle through a message", {null, obj(2, {{"DTTapMessagePlist", U(3)}}), classRec({"DTTapMessage"}),
                                   dictObj(4, {5}, {1}), nsDict(), Value::string("k")},
       "refers to itself"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.objects);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errArchiveInvalid)) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
  // The object budget stops it early (a small budget keeps the test quick; the default is the same check).
  auto blown = unarchiveObjects(archiveOf(doubling), UnarchiveLimits{.maxObjects = 10000});
  expectFailure(blown, "more than 10000 decoded objects", "exponential sharing");
  auto d = decode(deep, Value::dict({{"root", U(2)}}));
  expectFailure(d, "nested deeper than 256 levels", "deep nesting");
  // Within the limits the same chain decodes.
  auto shallow = unarchiveObjects(archiveOf(deep, Value::dict({{"root", U(2)}})), UnarchiveLimits{.maxDepth = 2000});
  EXPECT_TRUE(shallow) << shallow.error().text();
}

TEST(ArchiveDecode, TrappedFailureTextHasNoStackButTheDebugLogDoes) {
  log::ScopedCapture capture(log::Level::debug);
  auto r = decode({Value::string("$null"), listObj(2, {7}), nsArray()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "keyed archive: reference 7 is beyond the object table of 3 entries");
  bool logged = false;
  for (const auto& rec : capture.sink().records()) {
    if (rec.message != "keyed archive decoding failed") continue;
    for (const auto& a : rec.attrs)
      if (a.key == "stack" && !a.value.empty()) logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tovrax::plist
