// The archived classes: what each class decoder yields, which of their entries are required and which
// fall back to a default, and the text forms of dates, UUIDs and errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "base/json.h"
#include "plist/archive.h"
#include "plist/archived_classes.h"

namespace tovrax::plist {
namespace {

using namespace archive_test;

using Entries = std::vector<std::pair<std::string, ValuePtr>>;

// An archive whose root (entry 1) is an object of `className` with `entries`; `extra` objects follow
// its class record from entry 3 on.
Result<ArchiveList> decodeObject(const std::string& className, const Entries& entries, std::vector<ValuePtr> extra = {}) {
  std::vector<std::string> keys = {"$class"};
  std::vector<ValuePtr> values = {U(2)};
  for (const auto& [k, v] : entries) {
    keys.push_back(k);
    values.push_back(v);
  }
  std::vector<ValuePtr> objects = {Value::string("$null"), Value::dict(std::move(keys), std::move(values)),
                                   classRec({className, "NSObject"})};
  objects.insert(objects.end(), extra.begin(), extra.end());
  return unarchiveObjects(archiveOf(std::move(objects)));
}

ValuePtr nsDictAt(uint64_t cls, std::initializer_list<uint64_t> keys, std::initializer_list<uint64_t> values) {
  std::vector<ValuePtr> k, v;
  for (auto u : keys) k.push_back(U(u));
  for (auto u : values) v.push_back(U(u));
  return Value::dict({{"$class", U(cls)}, {"NS.keys", Value::array(std::move(k))}, {"NS.objects", Value::array(std::move(v))}});
}

// Entries 3.. of a user-info style dictionary {"k": "v"}: the dictionary at 3, its class at 4, k at 5, v at 6.
std::vector<ValuePtr> smallDict() {
  return {nsDictAt(4, {5}, {6}), classRec({"NSDictionary", "NSObject"}), Value::string("k"), Value::string("v")};
}
// A dictionary object at 3 whose keys are not an array: it fails to decode.
std::vector<ValuePtr> brokenDict() {
  return {Value::dict({{"$class", U(4)}, {"NS.keys", Value::string("no")}, {"NS.objects", Value::array({})}}),
          classRec({"NSDictionary", "NSObject"})};
}

struct Case {
  const char* name;
  std::string className;
  Entries entries;
  std::vector<ValuePtr> extra;
  std::function<void(const ArchiveValue&)> check;  // null: decoding must fail
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = decodeObject(c.className, c.entries, c.extra);
    if (!c.check) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(errArchiveInvalid)) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    ASSERT_EQ(r->size(), 1u) << c.name;
    SCOPED_TRACE(c.name);
    c.check((*r)[0]);
  }
}

template <class Message>
std::function<void(const ArchiveValue&)> messageWith(bool present) {
  return [present](const ArchiveValue& v) {
    const Message* m = v.get<Message>();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->dtTapMessagePlist.has_value(), present);
    if (present) {
      EXPECT_EQ(archiveValueText(*m->dtTapMessagePlist), "map[k:v]");
    }
  };
}

TEST(ArchivedClasses, MessageDecoders) {
  const Entries ref = {{"DTTapMessagePlist", U(3)}};
  runCases({
      {"DTTapMessage", "DTTapMessage", ref, smallDict(), messageWith<ArchivedTapMessage1>(true)},
      {"DTTapHeartbeatMessage", "DTTapHeartbeatMessage", ref, smallDict(), messageWith<ArchivedTapMessage1>(true)},
      {"DTTapStatusMessage", "DTTapStatusMessage", ref, smallDict(), messageWith<ArchivedTapMessage2>(true)},
      {"DTKTraceTapMessage", "DTKTraceTapMessage", ref, smallDict(), messageWith<ArchivedTapMessage3>(true)},
      {"DTActivityTraceTapMessage", "DTActivityTraceTapMessage", ref, smallDict(), messageWith<ArchivedTapMessage4>(true)},
      {"DTSysmonTapMessage", "DTSysmonTapMessage", ref, smallDict(), messageWith<ArchivedTapMessage5>(true)},
      {"plist failing to decode is absent", "DTTapMessage", ref, brokenDict(), messageWith<ArchivedTapMessage1>(false)},
      {"plist not a dictionary is absent", "DTTapMessage", ref, {Value::string("s")}, messageWith<ArchivedTapMessage1>(false)},
      {"no message key", "DTTapMessage", {}, {}, nullptr},
      {"message key not a UID", "DTSysmonTapMessage", {{"DTTapMessagePlist", Value::unsignedInteger(3)}}, {}, nullptr},
      {"message beyond the table", "DTTapStatusMessage", {{"DTTapMessagePlist", U(30)}}, {}, nullptr},
  });
}

TEST(ArchivedClasses, ErrorDecoder) {
  auto domain = [] { return std::vector<ValuePtr>{Value::string("DTXMessage")}; };
  // The domain at 3, then the user-info objects from 4 on.
  auto withInfo = [](std::vector<ValuePtr> info) {
    std::vector<ValuePtr> out = {Value::string("DTXMessage")};
    out.insert(out.end(), info.begin(), info.end());
    return out;
  };
  // The user info dictionary at 4: class 5, key 6, value 7.
  std::vector<ValuePtr> info = {nsDictAt(5, {6}, {7}), classRec({"NSDictionary", "NSObject"}),
                                Value::string("NSLocalizedDescription"), Value::string("It broke")};
  const Entries full = {{"NSCode", Value::unsignedInteger(2)}, {"NSDomain", U(3)}, {"NSUserInfo", U(4)}};
  runCases({
      {"complete", "NSError", full, withInfo(info),
       [](const ArchiveValue& v) {
         const ArchivedError* e = v.get<ArchivedError>();
         ASSERT_TRUE(e);
         EXPECT_EQ(e->errorCode, 2u);
         EXPECT_EQ(e->domain, "DTXMessage");
         ASSERT_TRUE(e->userInfo);
         EXPECT_EQ(e->Error(), "It broke (Error Domain=DTXMessage Code=2)");
       }},
      {"user info referring to $null is absent", "NSError",
       {{"NSCode", Value::unsignedInteger(2)}, {"NSDomain", U(3)}, {"NSUserInfo", U(0)}}, domain(),
       [](const ArchiveValue& v) {
         ASSERT_TRUE(v.get<ArchivedError>());
         EXPECT_FALSE(v.get<ArchivedError>()->userInfo);
         EXPECT_EQ(v.get<ArchivedError>()->Error(), "Error Domain=DTXMessage Code=2");
       }},
      {"user info failing to decode is absent", "NSError", full,
       withInfo({Value::dict({{"$class", U(5)}, {"NS.keys", U(0)}}), classRec({"NSDictionary"})}),
       [](const ArchiveValue& v) { EXPECT_FALSE(v.get<ArchivedError>()->userInfo); }},
      {"no code", "NSError", {{"NSDomain", U(3)}, {"NSUserInfo", U(0)}}, domain(), nullptr},
      {"signed code", "NSError", {{"NSCode", Value::integer(-1)}, {"NSDomain", U(3)}, {"NSUserInfo", U(0)}}, domain(), nullptr},
      {"domain referring to $null reads its text", "NSError", {{"NSCode", Value::unsignedInteger(1)}, {"NSDomain", U(0)}, {"NSUserInfo", U(0)}}, {},
       [](const ArchiveValue& v) { EXPECT_EQ(v.get<ArchivedError>()->domain, "$null"); }},
      {"domain a number", "NSError", {{"NSCode", Value::unsignedInteger(1)}, {"NSDomain", U(3)}, {"NSUserInfo", U(0)}},
       {Value::unsignedInteger(1)}, nullptr},
      {"domain stored inline", "NSError",
       {{"NSCode", Value::unsignedInteger(1)}, {"NSDomain", Value::string("D")}, {"NSUserInfo", U(0)}}, {}, nullptr},
      {"no user info", "NSError", {{"NSCode", Value::unsignedInteger(1)}, {"NSDomain", U(3)}}, domain(), nullptr},
      {"user info beyond the table", "NSError",
       {{"NSCode", Value::unsignedInteger(1)}, {"NSDomain", U(3)}, {"NSUserInfo", U(40)}}, domain(), nullptr},
  });
}

TEST(ArchivedClasses, DatesFromReferenceSeconds) {
  struct Case {
    double seconds;
    int64_t unixMillis;
  };
  const Case cases[] = {
      {0.0, 978307200000},
      {-978307200.0, 0},
      {0.0015, 978307200001},  // truncated, not rounded
      {-0.0015, 978307199998},  // toward zero of the millisecond count
      {1.5, 978307201500},
  };
  for (const auto& c : cases) {
    auto r = decodeObject("NSDate", {{"NS.time", Value::real(c.seconds)}});
    ASSERT_TRUE(r) << c.seconds << ": " << r.error().text();
    const ArchivedDate* d = (*r)[0].get<ArchivedDate>();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(d->timestamp.time_since_epoch()).count(),
              c.unixMillis)
        << c.seconds;
  }
  runCases({
      {"integer time", "NSDate", {{"NS.time", Value::unsignedInteger(0)}}, {}, nullptr},
      {"32-bit real time", "NSDate", {{"NS.time", Value::real(0.0, false)}}, {}, nullptr},
      {"no time", "NSDate", {}, {}, nullptr},
      {"time beyond the clock", "NSDate", {{"NS.time", Value::real(1e300)}}, {}, nullptr},
  });
}

TEST(ArchivedClasses, OtherDecoders) {
  runCases({
      {"null", "NSNull", {}, {}, [](const ArchiveValue& v) { EXPECT_TRUE(v.is<ArchivedNull>()); }},
      {"data", "NSData", {{"NS.data", Value::data(Bytes{1, 2})}}, {},
       [](const ArchiveValue& v) { EXPECT_EQ(*v.asBytes(), (Bytes{1, 2})); }},
      {"data missing is empty", "NSData", {}, {}, [](const ArchiveValue& v) { EXPECT_EQ(*v.asBytes(), Bytes{}); }},
      {"data not bytes is empty", "NSData", {{"NS.data", Value::string("x")}}, {},
       [](const ArchiveValue& v) { EXPECT_EQ(*v.asBytes(), Bytes{}); }},
      {"uuid", "NSUUID", {{"NS.uuidbytes", Value::data(Bytes(16, 0xab))}}, {},
       [](const ArchiveValue& v) { EXPECT_EQ(v.get<ArchivedUUID>()->bytes, Bytes(16, 0xab)); }},
      {"uuid without bytes", "NSUUID", {}, {}, nullptr},
      {"uuid as text", "NSUUID", {{"NS.uuidbytes", Value::string("abc")}}, {}, nullptr},
      {"cluster", "DTCPUClusterInfo", {{"_clusterID", Value::unsignedInteger(1)}, {"_clusterFlags", Value::unsignedInteger(4)}}, {},
       [](const ArchiveValue& v) {
         EXPECT_EQ(v.get<ArchivedClusterInfo>()->clusterID, 1u);
         EXPECT_EQ(v.get<ArchivedClusterInfo>()->clusterFlags, 4u);
       }},
      {"cluster without flags", "DTCPUClusterInfo", {{"_clusterID", Value::unsignedInteger(1)}}, {}, nullptr},
      {"cluster with a real id", "DTCPUClusterInfo",
       {{"_clusterID", Value::real(1.0)}, {"_clusterFlags", Value::unsignedInteger(4)}}, {}, nullptr},
      {"value", "NSValue", {{"NS.rectval", U(3)}, {"NS.special", Value::unsignedInteger(12)}}, {Value::string("{{0, 0}, {1, 2}}")},
       [](const ArchiveValue& v) {
         EXPECT_EQ(v.get<ArchivedValue>()->nsRectval, "{{0, 0}, {1, 2}}");
         EXPECT_EQ(v.get<ArchivedValue>()->nsSpecial, 12u);
       }},
      {"value whose rectangle is not text", "NSValue", {{"NS.rectval", U(3)}, {"NS.special", Value::unsignedInteger(1)}},
       {Value::unsignedInteger(5)}, [](const ArchiveValue& v) { EXPECT_EQ(v.get<ArchivedValue>()->nsRectval, ""); }},
      {"value without rectangle", "NSValue", {{"NS.special", Value::unsignedInteger(1)}}, {}, nullptr},
      {"value with rectangle beyond the table", "NSValue", {{"NS.rectval", U(9)}, {"NS.special", Value::unsignedInteger(1)}}, {},
       nullptr},
      {"value without special", "NSValue", {{"NS.rectval", U(0)}}, {}, nullptr},
  });
}

std::function<void(const ArchiveValue&)> capabilities(const char* text) {
  return [text](const ArchiveValue& v) {
    const ArchivedCapabilities* c = v.get<ArchivedCapabilities>();
    ASSERT_TRUE(c);
    EXPECT_EQ(archiveValueText(c->capabilitiesDictionary), text);
  };
}

TEST(ArchivedClasses, CapabilitiesDecoderIsLenient) {
  runCases({
      {"dictionary", "XCTCapabilities", {{"capabilities-dictionary", U(3)}}, smallDict(), capabilities("map[k:v]")},
      {"no key", "XCTCapabilities", {}, {}, capabilities("map[]")},
      {"not a UID", "XCTCapabilities", {{"capabilities-dictionary", Value::string("x")}}, {}, capabilities("map[]")},
      {"beyond the table", "XCTCapabilities", {{"capabilities-dictionary", U(99)}}, {}, capabilities("map[]")},
      {"not a dictionary", "XCTCapabilities", {{"capabilities-dictionary", U(0)}}, {}, capabilities("map[]")},
      {"dictionary failing to decode", "XCTCapabilities", {{"capabilities-dictionary", U(3)}}, brokenDict(),
       capabilities("map[]")},
  });
}

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ArchivedClasses, DateText) {
  auto at = [](int64_t unixNanos) { return ArchivedDate{SysTime(std::chrono::nanoseconds(unixNanos))}; };
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(archivedDateFromReferenceSeconds(0.0).String(), "2001-01-01 00:00:00 +0000 UTC");
    EXPECT_EQ(archivedDateFromReferenceSeconds(0.0015).String(), "2001-01-01 00:00:00.001 +0000 UTC");
    EXPECT_EQ(at(1500000000).String(), "1970-01-01 00:00:01.5 +0000 UTC");
    EXPECT_EQ(at(123456789).String(), "1970-01-01 00:00:00.123456789 +0000 UTC");
    EXPECT_EQ(at(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
  }
  {
    ScopedTz tz("CET-1");
    EXPECT_EQ(archivedDateFromReferenceSeconds(0.0).String(), "2001-01-01 01:00:00 +0100 CET");
  }
  {
    ScopedTz tz("NST+3:30");
    EXPECT_EQ(archivedDateFromReferenceSeconds(0.0).String(), "2000-12-31 20:30:00 -0330 NST");
  }
}

TEST(ArchivedClasses, PlainRecordsCarryTheirFieldNames) {
  EXPECT_EQ(json::encode(archivedDateFromReferenceSeconds(0.0)).dump(), R"({"Timestamp":"2001-01-01T00:00:00Z"})");
  EXPECT_EQ(json::encode(ArchivedClusterInfo{1, 2}).dump(), R"({"ClusterID":1,"ClusterFlags":2})");
  EXPECT_EQ(json::encode(ArchivedValue{3, "r"}).dump(), R"({"NSSpecial":3,"NSRectval":"r"})");
}

TEST(ArchivedClasses, UuidText) {
  ArchivedUUID full{Bytes{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(full.String(), "12345678-9abc-def0-0123-456789abcdef");
  EXPECT_EQ(full.String().size(), 36u);
  EXPECT_EQ((ArchivedUUID{Bytes{0xde, 0xad, 0xbe, 0xef}}.String()), "deadbeef");
  EXPECT_EQ(ArchivedUUID{}.String(), "");
}

TEST(ArchivedClasses, ErrorText) {
  struct Case {
    const char* name;
    std::optional<ArchiveDict> info;
    const char* text;
  };
  ArchivedError inner{7, "Inner", ArchiveDict{{"NSLocalizedDescription", "deeper"}}};
  const Case cases[] = {
      {"no user info", std::nullopt, "Error Domain=D Code=3"},
      {"empty user info", ArchiveDict{}, "Error Domain=D Code=3"},
      {"description, reason and suggestion",
       ArchiveDict{{"NSLocalizedDescription", "Failed"},
                   {"NSLocalizedFailureReason", "no disk"},
                   {"NSLocalizedRecoverySuggestion", "free space"}},
       "Failed (Error Domain=D Code=3): no disk (free space)"},
      {"empty reason adds nothing", ArchiveDict{{"NSLocalizedFailureReason", ""}}, "Error Domain=D Code=3"},
      {"reason of another kind", ArchiveDict{{"NSLocalizedFailureReason", uint64_t{42}}}, "Error Domain=D Code=3: 42"},
      {"nested error", ArchiveDict{{"NSUnderlyingError", inner}},
       "Error Domain=D Code=3; underlying error: deeper (Error Domain=Inner Code=7)"},
      {"nested twice",
       ArchiveDict{{"NSUnderlyingError", ArchivedError{1, "Mid", ArchiveDict{{"NSUnderlyingError", inner}}}}},
       "Error Domain=D Code=3; underlying error: Error Domain=Mid Code=1; underlying error: deeper (Error Domain=Inner Code=7)"},
      {"underlying text", ArchiveDict{{"NSUnderlyingError", "plain"}}, "Error Domain=D Code=3; underlying error: plain"},
      {"underlying empty text adds nothing", ArchiveDict{{"NSUnderlyingError", ""}}, "Error Domain=D Code=3"},
  };
  for (const auto& c : cases) EXPECT_EQ((ArchivedError{3, "D", c.info}.Error()), c.text) << c.name;
}

TEST(ArchivedClasses, DefaultTextOfValues) {
  struct Case {
    ArchiveValue value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},         {1.5, "1.5"},        {100000.0, "100000"}, {1e6, "1e+06"},     {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},  {-2.5, "-2.5"},       {0.1, "0.1"},       {1.5f, "1.5"},
      {int64_t{-3}, "-3"}, {UINT64_MAX, "18446744073709551615"},     {false, "false"},   {ArchiveValue{}, "<nil>"},
      {ArchivedNull{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(archiveValueText(c.value), c.text);
}

}  // namespace
}  // namespace tovrax::plist
