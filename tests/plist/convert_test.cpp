// Conversion of records, containers, scalars and hooks to and from trees.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plist/plist.h"

namespace tovrax::plist {
namespace {

// Checks toPlist and fromPlist, which convert between C++ values and Value trees, and
// EncodePlistBytes with DecodePlistBytes for the trip through bytes. Records describe themselves
// through a static fields() that gives keys and options, while two small types convert through
// hooks instead. The tests build a value or a tree by hand, convert it, and look at the stored
// values or at the error's kind and text. Table-driven tests wrap the typed call in a
// std::function, so that destinations of different types fit into one table. Many error checks
// search for a piece of the message, so rewording a message can break them.
struct Inner {
  std::string a;
  int64_t x = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("A", &Inner::a), rec::field("X", &Inner::x)};
  }
};
struct Other {
  int64_t x = 0;
  static constexpr auto fields() { return std::tuple{rec::field("X", &Other::x)}; }
};
// Embedding puts the members of Inner and Other straight into Outer's dictionary, so five fields
// give just three keys: A, X and own. The plist name "-" keeps Secret out in both directions.
struct Outer {
  std::string a;  // direct "A" beats Inner's "A"
  Inner inner;
  Other other;    // same depth as Inner's "X" and declared later: wins
  std::string secret;
  int32_t own = 0;
  static constexpr auto fields() {
    return std::tuple{
        rec::field("A", &Outer::a),
        rec::field("Inner", &Outer::inner, {.embed = true}),
        rec::field("Other", &Outer::other, {.embed = true}),
        rec::field("Secret", &Outer::secret, {.plist = "-"}),
        rec::field("own", &Outer::own),
    };
  }
};

// Holds one member of each kind that has its own idea of empty. The defaults matter: the OmitEmpty
// test encodes Omits{} and relies on i, s, v, o, b, d and uid all counting as empty. V sets
// plistOmitEmpty instead of omitEmpty, which shows that either option is enough by itself.
struct Omits {
  int64_t i = 0;
  std::string s;
  std::vector<int> v;
  std::optional<std::string> o;
  bool b = false;
  double d = 0;
  Date when;  // a zero date is not empty
  PlistUID uid{};
  std::string kept;  // no omit option: written even when empty
  static constexpr auto fields() {
    return std::tuple{
        rec::field("I", &Omits::i, {.omitEmpty = true}),        rec::field("S", &Omits::s, {.omitEmpty = true}),
        rec::field("V", &Omits::v, {.plistOmitEmpty = true}),   rec::field("O", &Omits::o, {.omitEmpty = true}),
        rec::field("B", &Omits::b, {.omitEmpty = true}),        rec::field("D", &Omits::d, {.omitEmpty = true}),
        rec::field("When", &Omits::when, {.omitEmpty = true}),  rec::field("UID", &Omits::uid, {.omitEmpty = true}),
        rec::field("Kept", &Omits::kept),
    };
  }
};

struct Sub {
  std::string name;
  static constexpr auto fields() { return std::tuple{rec::field("Name", &Sub::name)}; }
};
// Embeds Sub through a pointer that may be null. With omitEmpty a null pointer simply adds no
// keys; WithPtrStrict leaves that option out, and there the same null is an error.
struct WithPtr {
  std::unique_ptr<Sub> sub;
  int64_t n = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("Sub", &WithPtr::sub, {.omitEmpty = true, .embed = true}),
                      rec::field("N", &WithPtr::n)};
  }
};
struct WithPtrStrict {
  std::unique_ptr<Sub> sub;
  static constexpr auto fields() { return std::tuple{rec::field("Sub", &WithPtrStrict::sub, {.embed = true})}; }
};

// A null tree gives an empty list, so a failed conversion shows up as a list mismatch and not as a
// null dereference. The lists are compared as vectors, which makes the order of the keys part of
// what is checked.
std::vector<std::string> keysOf(const ValuePtr& v) { return v ? v->keys() : std::vector<std::string>{}; }

TEST(RecordConversion, TagsSkipAndDefaultKeys) {
  Outer o;
  o.a = "direct";
  // Both members of Inner lose here: A stays "direct" because of Outer's own member, and X is 2
  // because of Other.
  o.inner = {"inner", 1};
  o.other = {2};
  o.secret = "never";
  o.own = 3;
  auto t = toPlist(o);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->getString("A"), "direct");
  EXPECT_EQ((*t)->getInt("X"), 2);
  EXPECT_EQ((*t)->getInt("own"), 3);
  EXPECT_FALSE((*t)->has("Secret"));
  EXPECT_FALSE((*t)->has("Inner"));
  // The lookups above would not reveal a second A or X; the count of three does.
  EXPECT_EQ((*t)->size(), 3u);

  Outer back;
  // The source below does contain a Secret key, so this text survives only if the key is ignored
  // on decoding, not merely absent.
  back.secret = "untouched";
  auto src = Value::dict({{"A", "a"}, {"X", 9}, {"Secret", "s"}, {"own", 4}});
  ASSERT_TRUE(fromPlist(src, back));
  EXPECT_EQ(back.a, "a");
  EXPECT_EQ(back.other.x, 9);
  // Decoding follows the same precedence as encoding: the 9 goes to other.x alone, and the hidden
  // members of Inner keep their defaults.
  EXPECT_EQ(back.inner.x, 0);
  EXPECT_EQ(back.inner.a, "");
  EXPECT_EQ(back.secret, "untouched");
  EXPECT_EQ(back.own, 4);
}

TEST(RecordConversion, OmitEmpty) {
  auto t = toPlist(Omits{});
  ASSERT_TRUE(t);
  EXPECT_EQ(keysOf(*t), (std::vector<std::string>{"When", "Kept"}));

  Omits full;
  full.i = 1;
  full.s = "s";
  full.v = {1};
  // An optional that holds an empty string is not empty itself. The count of nine keys below
  // depends on O being written.
  full.o = "";
  full.b = true;
  full.d = 0.5;
  full.uid = PlistUID{4};
  t = toPlist(full);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->size(), 9u);
  // The UID has to become a node of its own kind; a plain integer 4 would pass the count but fail
  // here.
  EXPECT_TRUE((*t)->get("UID")->isUid());
}

TEST(RecordConversion, NullEmbeddedRecord) {
  WithPtr w;
  w.n = 1;
  auto t = toPlist(w);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(keysOf(*t), (std::vector<std::string>{"N"}));

  auto strict = toPlist(WithPtrStrict{});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().text().find("null embedded record"), std::string::npos);

  // Decoding allocates the embedded record only once one of its keys turns up. The first
  // dictionary has just N and leaves sub null; the second has Name, so a Sub is created to hold
  // it.
  WithPtr d;
  ASSERT_TRUE(fromPlist(Value::dict({{"N", 2}}), d));
  EXPECT_EQ(d.sub, nullptr);  // no key of Sub: not allocated
  ASSERT_TRUE(fromPlist(Value::dict({{"Name", "n"}}), d));
  ASSERT_NE(d.sub, nullptr);
  EXPECT_EQ(d.sub->name, "n");
}

// Nulls inside a container are dropped, not replaced by a placeholder. The list {1, null} becomes
// an array of one, so elements after a null would move down and a list with nulls does not come
// back with the same positions.
TEST(Conversion, AbsentValuesAreLeftOut) {
  std::vector<std::unique_ptr<int>> list;
  list.push_back(std::make_unique<int>(1));
  list.push_back(nullptr);
  auto a = toPlist(list);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->size(), 1u);

  std::map<std::string, std::shared_ptr<int>> m{{"x", nullptr}, {"y", std::make_shared<int>(2)}};
  auto d = toPlist(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(keysOf(*d), (std::vector<std::string>{"y"}));

  // At the top level there is no container to leave the value out of, so an empty optional is an
  // error, and encoding to bytes reports the same one.
  std::optional<int> none;
  auto n = toPlist(none);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(errPlistNothingToEncode));
  auto bytes = EncodePlistBytes(none);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is(errPlistNothingToEncode));
}

TEST(Conversion, UnsupportedKinds) {
  auto r = toPlist(std::map<int, std::string>{{1, "a"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errPlistUnsupportedType));
  ASSERT_NE(r.error().as<PlistUnsupportedType>(), nullptr);

  // The key "1" could be read as a number, yet decoding refuses a map whose keys are not strings
  // instead of parsing them.
  std::map<int, int> m;
  auto st = fromPlist(Value::dict({{"1", 1}}), m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("dictionary key type"), std::string::npos);
}

TEST(Conversion, NodeKindsIntoScalars) {
  struct Case {
    const char* name;
    ValuePtr node;
    std::function<Status(const ValuePtr&)> decode;
    bool ok;
  };
  // Builds a decode function from a sample value and a check. The sample fixes the destination
  // type and its starting value, and it is copied on each call, so no result carries over to
  // another.
  auto into = [](auto proto, auto check) {
    return [proto, check](const ValuePtr& n) -> Status {
      auto dest = proto;
      Status st = fromPlist(n, dest);
      // A wrong value becomes a failed Status, so it trips the same comparison as a refused
      // conversion. Rows that must fail pass a check that accepts anything: an unwanted success
      // then stays a success and is not mistaken for the expected failure.
      if (st && !check(dest)) return fail("wrong value stored");
      return st;
    };
  };
  // Rows sit on both sides of a limit: 255 fits uint8 and 300 does not, -128 fits int8 and -129
  // does not, and 2^31 is one more than int32 can hold. The exception is uint64, where -1 is
  // accepted and becomes 2^64-1, although uint8 refuses it. Integers and reals do not convert into
  // each other, even when the value is exact, as with 1.0 into int.
  Case cases[] = {
      // Narrower integer fields check the range instead of truncating (300 into uint8 would be 44).
      {"300 into uint8", Value::integer(300), into(uint8_t{0}, [](uint8_t) { return true; }), false},
      {"255 into uint8", Value::integer(255), into(uint8_t{0}, [](uint8_t v) { return v == 255; }), true},
      {"-1 into uint8", Value::integer(-1), into(uint8_t{0}, [](uint8_t) { return true; }), false},
      {"-128 into int8", Value::integer(-128), into(int8_t{0}, [](int8_t v) { return v == -128; }), true},
      {"-129 into int8", Value::integer(-129), into(int8_t{0}, [](int8_t) { return true; }), false},
      {"2^31 into int32", Value::unsignedInteger(1u << 31), into(int32_t{0}, [](int32_t) { return true; }), false},
      {"2^32-1 into uint32", Value::unsignedInteger(0xFFFFFFFF),
       into(uint32_t{0}, [](uint32_t v) { return v == 0xFFFFFFFF; }), true},
      {"-1 into uint64 keeps the bits", Value::integer(-1),
       into(uint64_t{0}, [](uint64_t v) { return v == ~uint64_t{0}; }), true},
      {"UID into uint16", Value::uid(70000), into(uint16_t{0}, [](uint16_t) { return true; }), false},
      {"UID into int64", Value::uid(7), into(int64_t{0}, [](int64_t v) { return v == 7; }), true},
      {"integer into PlistUID", Value::integer(5),
       into(PlistUID{}, [](PlistUID u) { return u == PlistUID{5}; }), true},
      {"real into float", Value::real(0.5), into(0.0f, [](float v) { return v == 0.5f; }), true},
      {"real into int", Value::real(1.0), into(0, [](int) { return true; }), false},
      {"integer into double", Value::integer(1), into(0.0, [](double) { return true; }), false},
      {"boolean into bool", Value::boolean(true), into(false, [](bool v) { return v; }), true},
      {"string into int", Value::string("12"), into(0, [](int) { return true; }), false},
      {"data into string", Value::data({1}), into(std::string(), [](const std::string&) { return true; }), false},
      {"date into string", Value::date({}), into(std::string(), [](const std::string&) { return true; }), false},
      {"array into int", Value::array({1}), into(0, [](int) { return true; }), false},
      {"dictionary into vector", Value::emptyDict(), into(std::vector<int>{}, [](const auto&) { return true; }),
       false},
  };
  for (const auto& c : cases) {
    Status st = c.decode(c.node);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().text());
    // The kind of error is read only when there is one; asking a successful Status for its error
    // would hide the plain mismatch reported above.
    if (!c.ok && !st) {
      EXPECT_TRUE(st.error().is(errPlistTypeMismatch)) << c.name;
    }
  }
}

// Auto is 200, which fits the unsigned underlying type but would be negative in a signed byte, so
// the test notices if the sign is mishandled.
enum class Mode : uint8_t { Off = 0, On = 1, Auto = 200 };
struct WithMode {
  Mode mode = Mode::Off;
  static constexpr auto fields() { return std::tuple{rec::field("Mode", &WithMode::mode, {.omitEmpty = true})}; }
};

TEST(Conversion, EnumerationsTravelAsTheirIntegers) {
  auto t = toPlist(WithMode{Mode::Auto});
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->getUint("Mode"), 200u);
  EXPECT_EQ((*toPlist(WithMode{}))->size(), 0u);  // zero is empty

  WithMode back;
  ASSERT_TRUE(fromPlist(*t, back));
  EXPECT_EQ(back.mode, Mode::Auto);
  // 256 is one past the range of uint8_t. Truncated it would become 0 and pass as Mode::Off, so it
  // has to be refused. The error must also name the key, so that the failing field can be found.
  Status st = fromPlist(Value::dict({{"Mode", 256}}), back);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errPlistTypeMismatch));
  EXPECT_NE(st.error().text().find("Mode"), std::string::npos) << st.error().text();
  ASSERT_TRUE(fromPlist(Value::dict({{"Mode", "1"}}), back, /*lax=*/true));
  EXPECT_EQ(back.mode, Mode::On);
}

TEST(Conversion, MismatchErrorNamesKindThenType) {
  uint8_t small = 0;
  Status st = fromPlist(Value::integer(300), small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "plist: cannot store integer into a value of type uint8");
  // The kind and the destination type are also available as fields, so a caller need not take the
  // message apart.
  const auto* p = st.error().as<PlistTypeMismatch>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, "integer");
  EXPECT_EQ(p->destinationType, "uint8");
}

// Decoding an array adds to a vector: {1, 2} with 3, 4, 5 gives five elements. Whoever decodes
// into the same vector twice gets both sets, so clear it first if only the new ones are wanted.
TEST(Conversion, ArraysAppendToListsAndFillFixedArrays) {
  std::vector<int> list{1, 2};
  ASSERT_TRUE(fromPlist(Value::array({3, 4, 5}), list));
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3, 4, 5}));

  std::array<int, 2> fixed{};
  Status st = fromPlist(Value::array({3, 4, 5}), fixed);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("array of 3 elements does not fit a fixed array of 2"), std::string::npos);

  // A shorter source fills the front and leaves the rest alone, so the last 9 stays. Only a source
  // longer than the fixed array is an error.
  std::array<int, 3> roomy{9, 9, 9};
  ASSERT_TRUE(fromPlist(Value::array({1, 2}), roomy));
  EXPECT_EQ(roomy, (std::array<int, 3>{1, 2, 9}));

  // Data into a byte array follows the same rule as arrays: three bytes fill the front and the
  // last 7 stays, while five bytes are refused.
  std::array<uint8_t, 4> bytes{7, 7, 7, 7};
  ASSERT_TRUE(fromPlist(Value::data({1, 2, 3}), bytes));
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{1, 2, 3, 7}));
  st = fromPlist(Value::data({1, 2, 3, 4, 5}), bytes);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("data of 5 bytes does not fit a byte array of 4"), std::string::npos);

  // Unlike a list, a Bytes destination is replaced: the old 9 is gone afterwards.
  Bytes data{9};
  ASSERT_TRUE(fromPlist(Value::data({1, 2}), data));
  EXPECT_EQ(data, (Bytes{1, 2}));
}

TEST(Conversion, MapsKeepOtherKeysAndTakeTheLastOfRepeated) {
  std::map<std::string, int64_t> m{{"keep", 1}};
  // Passing keys and values separately allows a repeated key. Here "a" comes with 1 and then 3,
  // and the map ends up with 3; "keep" survives because decoding merges into the map instead of
  // clearing it.
  auto d = Value::dict({"a", "b", "a"}, {Value::integer(1), Value::integer(2), Value::integer(3)});
  ASSERT_TRUE(fromPlist(d, m));
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"keep", 1}, {"a", 3}, {"b", 2}}));
}

TEST(Conversion, LaxStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Status(const ValuePtr&)> decode;
    const char* wantError;  // substring, or null when it must succeed
  };
  // Works like the helper of the scalar test, but decodes with the lax flag, which lets strings
  // fill typed destinations.
  auto lax = [](auto proto, auto check) {
    return [proto, check](const ValuePtr& n) -> Status {
      auto dest = proto;
      Status st = fromPlist(n, dest, /*lax=*/true);
      if (st && !check(dest)) return fail("wrong value stored");
      return st;
    };
  };
  // Text is parsed first and then held to the limits of the destination: "300" is a valid integer,
  // so for uint8 the error names the type and not the syntax. In the date row, 01:00 at +0100 is
  // midnight UTC, which is 978307200. Lax reading does not extend to data: a string is still
  // refused there.
  Case cases[] = {
      {"int", "12", lax(0, [](int v) { return v == 12; }), nullptr},
      {"negative int", "-7", lax(int64_t{0}, [](int64_t v) { return v == -7; }), nullptr},
      {"hex is not decimal", "0x10", lax(0, [](int) { return true; }), "parsing \"0x10\": invalid syntax"},
      {"out of 64-bit range", "99999999999999999999", lax(int64_t{0}, [](int64_t) { return true; }),
       "value out of range"},
      {"range-checked like integers", "300", lax(uint8_t{0}, [](uint8_t) { return true; }), "type uint8"},
      {"unsigned refuses sign", "-1", lax(uint32_t{0}, [](uint32_t) { return true; }), "invalid syntax"},
      {"real", "2.5", lax(0.0, [](double v) { return v == 2.5; }), nullptr},
      {"bool true", "True", lax(false, [](bool v) { return v; }), nullptr},
      {"bool 0", "0", lax(true, [](bool v) { return !v; }), nullptr},
      {"bool yes", "yes", lax(false, [](bool) { return true; }), "parsing \"yes\""},
      {"date in UTC", "2001-01-01 01:00:00 +0100",
       lax(Date{}, [](const Date& d) { return d == Date::fromUnix(978307200); }), nullptr},
      {"bad date", "yesterday", lax(Date{}, [](const Date&) { return true; }), "yesterday"},
      {"string into data", "ab", lax(Bytes{}, [](const Bytes&) { return true; }), "cannot store string"},
  };
  for (const auto& c : cases) {
    Status st = c.decode(Value::string(c.text));
    if (!c.wantError) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().text());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().text().find(c.wantError), std::string::npos) << c.name << ": " << st.error().text();
    }
  }
}

TEST(Conversion, GenericHolders) {
  // The outer dictionary repeats "d", first with the integer 1 and then with a dictionary, so the
  // lookup below finds the dictionary only if the later value wins.
  auto tree = Value::dict({"d", "d"}, {Value::integer(1),
                                       Value::dict({{"s", "x"},
                                                    {"u", uint64_t{5}},
                                                    {"i", -5},
                                                    {"f", Value::real(0.5, false)},
                                                    {"w", 0.25},
                                                    {"b", true},
                                                    {"uid", PlistUID{3}},
                                                    {"data", Bytes{1}},
                                                    {"date", Date::fromUnix(5, 0)},
                                                    {"list", Value::array({1, "two"})}})});
  ValuePtr g;
  ASSERT_TRUE(fromPlist(tree, g));
  ASSERT_EQ(g->size(), 1u);  // repeated key: the last value wins
  auto d = g->get("d");
  ASSERT_TRUE(d && d->isDict());
  EXPECT_EQ(d->getString("s"), "x");
  // Signedness and width are checked separately because comparing the numbers alone would not show
  // that 5 turned signed or that a narrow real was widened.
  EXPECT_FALSE(d->get("u")->isSigned());
  EXPECT_TRUE(d->get("i")->isSigned());
  EXPECT_FALSE(d->get("f")->isWide());
  EXPECT_TRUE(d->get("w")->isWide());
  EXPECT_EQ(d->get("uid")->asUid(), 3u);
  EXPECT_EQ(*d->get("data")->asData(), Bytes{1});
  EXPECT_EQ(d->get("date")->asDate(), Date::fromUnix(5, 0));
  EXPECT_EQ(d->get("list")->at(1)->asString(), "two");

  std::map<std::string, ValuePtr> m;
  ASSERT_TRUE(fromPlist(tree, m));
  EXPECT_TRUE(m.at("d")->isDict());
}

TEST(Conversion, GenericConversionVisitsSharedContainersOnce) {
  // 200 levels of [x, x] with x shared: 2^200 paths, 200 distinct nodes.
  ValuePtr v = Value::dict({"k", "k"}, {Value::integer(1), Value::integer(2)});
  // Each round uses the same pointer twice, so memory grows by one node a level while the number
  // of paths doubles.
  for (int i = 0; i < 200; ++i) v = Value::array({v, v});
  ValuePtr g = plistToGeneric(v);
  const Value* leaf = g.get();
  while (leaf->isArray()) {
    // This compares pointers, not contents. Equal pointers at each level show that the result is
    // shared like the source; a conversion that followed each path separately would not finish.
    ASSERT_EQ(leaf->at(0), leaf->at(1));
    leaf = leaf->at(0).get();
  }
  // The leaf started with "k" twice. One key with the value 2 shows that the leaf really was
  // converted, not handed back as it was.
  EXPECT_EQ(leaf->size(), 1u);
  EXPECT_EQ(leaf->getInt("k"), 2);
}

TEST(Conversion, DatesKeepTheirZone) {
  Date withZone{1000, 5, 3600};
  Date d;
  ASSERT_TRUE(fromPlist(Value::date(withZone), d));
  EXPECT_EQ(d, withZone);

  SysTime t;
  // A time before 1970 with a fraction: second -1 plus 500 nanoseconds is -999999500 nanoseconds.
  ASSERT_TRUE(fromPlist(Value::date(Date::fromUnix(-1, 500)), t));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
            -1000000000LL + 500);
  auto back = toPlist(t);
  ASSERT_TRUE(back);
  // The way back has to round the second down. Division that rounds toward zero would give second
  // 0 with a negative remainder, not second -1 with 500.
  EXPECT_EQ((*back)->dateValue(), Date::fromUnix(-1, 500));
}

// Hooks.
struct Celsius {
  double degrees = 0;
  // The hook returns an ordinary double, which is converted in place of the record, so Temp
  // becomes a real and not a dictionary.
  Result<double> MarshalPlist() const { return degrees; }
  // Decodes into a local first and assigns degrees only after the range check, so a refused value
  // leaves the old one in place. A failure of the inner decode is passed on unchanged, which is
  // why the "hot" row still finds "cannot store string".
  Status UnmarshalPlist(const PlistUnmarshaler& u) {
    double d = 0;
    if (auto st = u.decode(d); !st) return st;
    if (d < -273.15) return fail("below absolute zero");
    degrees = d;
    return ok();
  }
};
struct Color {
  std::string name;
  Result<std::string> MarshalText() const {
    if (name.empty()) return fail("no colour");
    return "color:" + name;
  }
  // Six is the length of "color:", the prefix that MarshalText adds; the two must change together.
  Status UnmarshalText(std::string_view s) {
    if (!s.starts_with("color:")) return fail("not a colour");
    name = std::string(s.substr(6));
    return ok();
  }
};
struct Hooked {
  Celsius temp;
  Color color;
  static constexpr auto fields() {
    return std::tuple{rec::field("Temp", &Hooked::temp), rec::field("Color", &Hooked::color)};
  }
};

TEST(Conversion, Hooks) {
  Hooked h{{21.5}, {"red"}};
  auto t = toPlist(h);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->get("Temp")->asReal(), 21.5);
  EXPECT_EQ((*t)->getString("Color"), "color:red");

  Hooked back;
  ASSERT_TRUE(fromPlist(*t, back));
  EXPECT_EQ(back.temp.degrees, 21.5);
  EXPECT_EQ(back.color.name, "red");

  struct Case {
    const char* name;
    ValuePtr tree;
    // A piece of the message that has to survive on its way out through the record, whether the
    // hook or the conversion around it raised the error.
    const char* want;
  } cases[] = {
      {"decode hook's own error", Value::dict({{"Temp", -300.0}}), "below absolute zero"},
      {"failure inside the hook's decode", Value::dict({{"Temp", "hot"}}), "cannot store string"},
      {"text hook error", Value::dict({{"Color", "blue"}}), "not a colour"},
      {"text hook given a non-string", Value::dict({{"Color", 1}}), "cannot store integer"},
  };
  for (const auto& c : cases) {
    Hooked x;
    Status st = fromPlist(c.tree, x);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().text().find(c.want), std::string::npos) << c.name << ": " << st.error().text();
  }
  // The temperature is fine, so the failure comes from the empty colour name. The exact comparison
  // shows that the hook's message reaches the caller with nothing added.
  auto bad = toPlist(Hooked{{1}, {""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no colour");
}

// Mixes the member kinds that the four formats must carry, including raw bytes, a map and a nested
// optional record. A new member also needs an entry in fields() and a comparison in the test
// below.
struct Everything {
  std::string name;
  int64_t neg = 0;
  uint64_t big = 0;
  uint8_t small = 0;
  float f = 0;
  double d = 0;
  bool flag = false;
  Bytes data;
  Date when;
  std::vector<std::string> tags;
  std::map<std::string, int32_t> counts;
  std::optional<Sub> sub;
  static constexpr auto fields() {
    return std::tuple{
        rec::field("Name", &Everything::name),   rec::field("Neg", &Everything::neg),
        rec::field("Big", &Everything::big),     rec::field("Small", &Everything::small),
        rec::field("F", &Everything::f),         rec::field("D", &Everything::d),
        rec::field("Flag", &Everything::flag),   rec::field("Data", &Everything::data),
        rec::field("When", &Everything::when),   rec::field("Tags", &Everything::tags),
        rec::field("Counts", &Everything::counts), rec::field("Sub", &Everything::sub),
    };
  }
};

TEST(Conversion, RecordRoundTripsThroughEveryForm) {
  Everything e;
  e.name = "n\xC3\xA9";
  e.neg = -5;
  // The largest uint64 lies beyond the signed range, so any step that goes through int64 would
  // lose it.
  e.big = UINT64_MAX;
  e.small = 200;
  // 0.5 is exact in binary and survives a change of width, so comparing with == is sound. 1e100
  // needs the text formats to print enough digits to read back the same double.
  e.f = 0.5f;
  e.d = 1e100;
  e.flag = true;
  e.data = {0, 1, 255};
  e.when = Date::fromUnix(1700000000);
  e.tags = {"a", "b"};
  e.counts = {{"x", -1}, {"y", 2}};
  e.sub = Sub{"inner"};
  // OpenStep holds only strings: the decoder reads it lax, so the strings fill the typed fields.
  for (PlistFormat f : {PlistFormat::Binary, PlistFormat::Xml, PlistFormat::OpenStep, PlistFormat::GNUstep}) {
    auto bytes = EncodePlistBytes(e, f, "\t");
    ASSERT_TRUE(bytes) << static_cast<int>(f) << ": " << bytes.error().text();
    // Needs a new record for each format: vectors are appended to, so a reused one would hold the
    // tags twice by the second round.
    Everything back;
    auto [format, st] = DecodePlistBytes(*bytes, back);
    ASSERT_TRUE(st) << static_cast<int>(f) << ": " << st.error().text();
    EXPECT_EQ(format, f);
    EXPECT_EQ(back.name, e.name);
    EXPECT_EQ(back.neg, e.neg);
    EXPECT_EQ(back.big, e.big);
    EXPECT_EQ(back.small, e.small);
    EXPECT_EQ(back.f, e.f);
    EXPECT_EQ(back.d, e.d);
    EXPECT_EQ(back.flag, e.flag);
    EXPECT_EQ(back.data, e.data);
    // Dates are compared as instants here, not with == as in the zone test.
    EXPECT_TRUE(back.when.sameInstant(e.when)) << static_cast<int>(f);
    EXPECT_EQ(back.tags, e.tags);
    EXPECT_EQ(back.counts, e.counts);
    ASSERT_TRUE(back.sub.has_value());
    EXPECT_EQ(back.sub->name, "inner");
  }
}

TEST(Conversion, DecodeStopsAtFirstFailureKeepingWhatWasStored) {
  struct Two {
    std::string first;
    int32_t second = 0;
    std::string third;
    static constexpr auto fields() {
      return std::tuple{rec::field("First", &Two::first), rec::field("Second", &Two::second),
                        rec::field("Third", &Two::third)};
    }
  } t;
  // Fields are stored one by one with no rollback. First is already written when Second fails, and
  // Third is not reached, so a caller must not take the record as unchanged after an error.
  Status st = fromPlist(Value::dict({{"First", "ok"}, {"Second", "bad"}, {"Third", "late"}}), t);
  ASSERT_FALSE(st);
  EXPECT_EQ(t.first, "ok");
  EXPECT_EQ(t.third, "");
}

}  // namespace
}  // namespace tovrax::plist
