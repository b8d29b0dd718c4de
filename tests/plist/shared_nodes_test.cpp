// Documents that name one stored object many times over: every walk that would copy each path
// (archive resolution, JSON, records, keyed-archive decoding) stays in proportion to the document.
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/json.h"
#include "plist/archive.h"
#include "plist/plist.h"
#include "plist/archive_test_util.h"
#include "plist/shared_plist.h"

namespace tovrax::plist {
namespace {

using testing::SharedPlist;

size_t distinctNodes(const ValuePtr& v, std::unordered_set<const Value*>& seen) {
  if (!v || !seen.insert(v.get()).second) return 0;
  size_t n = 1;
  for (const auto& c : v->isDict() ? v->values() : v->items()) n += distinctNodes(c, seen);
  return n;
}

// Lists nested n deep around texts: what the shared lists would be copied into.
template <int N>
struct Nested {
  using type = std::vector<typename Nested<N - 1>::type>;
};
template <>
struct Nested<0> {
  using type = std::string;
};

Bytes sharedListsDocument(int levels) {
  SharedPlist p;
  return p.bytes(testing::sharedLists(p, levels));
}

TEST(SharedNodes, ArchiveResolutionKeepsTheSharing) {
  // Ten levels are a quarter of a million paths: copied one by one they would still end, and show
  // here (the messages reader's test takes the 22 levels that would never end).
  ValuePtr root = resolveKeyedArchive(testing::sharedListArchive(10));
  ASSERT_TRUE(root && root->isDict());
  ValuePtr summary = root->getPath({"richLinkMetadata", "summary"});
  ASSERT_TRUE(summary && summary->isArray());
  EXPECT_EQ(summary->size(), 4u);
  EXPECT_EQ(summary->at(0), summary->at(3)) << "one resolved node for the shared list";
  std::unordered_set<const Value*> seen;
  EXPECT_LT(distinctNodes(root, seen), 64u);
}

TEST(SharedNodes, ConversionsRefuseTreesThatShareFarBeyondTheirSize) {
  auto huge = DecodePlistTree(sharedListsDocument(40));
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_FALSE(expandsModestly(**huge)) << "4^40 paths (the count saturates)";
  // Ten levels: a quarter of a million paths from 30 distinct nodes, enough to be refused and few
  // enough to be converted in a moment without the check.
  auto bomb = DecodePlistTree(sharedListsDocument(10));
  ASSERT_TRUE(bomb) << bomb.error().text();
  EXPECT_FALSE(expandsModestly(**bomb));
  auto modest = DecodePlistTree(sharedListsDocument(3));
  ASSERT_TRUE(modest);
  EXPECT_TRUE(expandsModestly(**modest)) << "a little sharing converts as before";

  auto j = json::tryEncode(*bomb);
  EXPECT_FALSE(j);
  if (!j) {
    EXPECT_NE(j.error().text().find("shares its nodes too often"), std::string::npos) << j.error().text();
  }
  EXPECT_EQ(json::tryEncode(*modest).value().dump(),
            R"([[["leaf"],["leaf"],["leaf"],["leaf"]],[["leaf"],["leaf"],["leaf"],["leaf"]],)"
            R"([["leaf"],["leaf"],["leaf"],["leaf"]],[["leaf"],["leaf"],["leaf"],["leaf"]]])");

  for (PlistFormat f : {PlistFormat::Binary, PlistFormat::Xml, PlistFormat::OpenStep}) {
    auto written = EncodePlistBytes(*bomb, f);
    EXPECT_FALSE(written) << static_cast<int>(f);
    if (!written) {
      EXPECT_NE(written.error().text().find("too often to be written"), std::string::npos);
    }
    EXPECT_TRUE(EncodePlistBytes(*modest, f)) << static_cast<int>(f);
  }

  Nested<10>::type lists;
  Bytes doc = sharedListsDocument(10);
  auto [format, st] = DecodePlistBytes(doc, lists);
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_NE(st.error().text().find("shared too often"), std::string::npos) << st.error().text();
  }
}

TEST(SharedNodes, EveryWriterRefusesSharingWhereverItLies) {
  // A tree built in the program, its shared lists behind plenty of plain entries, so that each
  // writer meets them only late in its walk.
  ValuePtr bomb = Value::string("leaf");
  for (int i = 0; i < 10; ++i) bomb = Value::array({bomb, bomb, bomb, bomb});
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (int i = 0; i < 500; ++i) {
    keys.push_back("entry-" + std::to_string(1000 + i));
    values.push_back(Value::array({i, "text"}));
  }
  keys.push_back("zz-shared");
  values.push_back(Value::array({bomb}));
  ValuePtr tree = Value::dict(std::move(keys), std::move(values));
  ValuePtr heldTwice = Value::array({Value::dict({{"k", 1}})});
  ValuePtr outsideHolder = heldTwice->at(0);  // held from outside the tree too, shared by nothing in it

  struct Form {
    PlistFormat format;
    int xmlStyle;
  };
  for (Form f : {Form{PlistFormat::Binary, 0}, Form{PlistFormat::Xml, 0}, Form{PlistFormat::Xml, 1},
                 Form{PlistFormat::Xml, 2}, Form{PlistFormat::OpenStep, 0}, Form{PlistFormat::GNUstep, 0}}) {
    auto encode = [&](const ValuePtr& v) {
      Bytes out;
      BytesSink sink(out);
      PlistEncoder enc(sink, f.format);
      enc.xmlStyle = f.xmlStyle;
      return enc.Encode(v);
    };
    Status refused = encode(tree);
    EXPECT_FALSE(refused) << static_cast<int>(f.format) << "/" << f.xmlStyle;
    if (!refused) {
      EXPECT_NE(refused.error().text().find("too often to be written"), std::string::npos) << refused.error().text();
    }
    EXPECT_TRUE(encode(heldTwice)) << static_cast<int>(f.format) << "/" << f.xmlStyle;
  }
}

TEST(SharedNodes, ArchiveDecodingBudgetFollowsTheDocumentSize) {
  using namespace archive_test;
  // Each list names the next one four times, 22 deep: 4^22 values, in well under a kilobyte.
  std::vector<ValuePtr> objects = {Value::string("$null")};
  for (uint64_t i = 1; i <= 22; ++i)
    objects.push_back(Value::dict({{"$class", U(23)}, {"NS.objects", Value::array({U(i + 1), U(i + 1), U(i + 1), U(i + 1)})}}));
  objects[22] = Value::dict({{"$class", U(23)}, {"NS.objects", Value::array(std::vector<ValuePtr>{})}});
  objects.push_back(classRec({"NSArray", "NSObject"}));
  Bytes doc = archiveOf(objects);
  auto r = unarchiveObjects(doc);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("more than " + std::to_string(16 * doc.size() + 4096) + " decoded objects"),
            std::string::npos)
      << r.error().text();
}

}  // namespace
}  // namespace tovrax::plist
