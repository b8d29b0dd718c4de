// Link previews and titles from payloads archived by Python's plistlib: the archive resolution
// rules, the preview's members, and archives that share or misname their objects.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/files.h"
#include "extractors/link_preview.h"
#include "plist/python_peer.h"
#include "tests/fakes/device/temp_dir.h"

namespace tovrax::extractors {
namespace {

namespace fs = std::filesystem;

// Each archive is written as <name>.plist. `arc(root, objects)` wraps objects the way the
// archiver does; `obj(**members)` is an object with a class; `ns(keys, values)` an archived dictionary.
constexpr const char* kScript = R"PY(
import plistlib, sys, os
from plistlib import UID
out = sys.argv[1]
def arc(root, objects):
    return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root}, "$objects": ["$null"] + objects}
def write(name, doc):
    with open(os.path.join(out, name + ".plist"), "wb") as f:
        plistlib.dump(doc, f, fmt=plistlib.FMT_BINARY)
cls = {"$classname": "X", "$classes": ["X", "NSObject"]}

# 1 root dict, 2.. objects; the link metadata as a plain object
def link(meta_members, extra=[]):
    objs = [None, "richLinkMetadata", None] + extra
    objs[0] = {"$class": UID(len(objs) + 1), "NS.keys": [UID(2)], "NS.objects": [UID(3)]}
    objs[2] = dict(meta_members, **{"$class": UID(len(objs) + 1)})
    objs.append(cls)
    return arc(UID(1), objs)

# objects: 1 root, 2 key, 3 meta, 4.. extra (index 4 = first extra)
write("title_only", link({"title": UID(4)}, ["  A title  "]))
write("nothing", link({"summary": UID(4)}, ["no title"]))
write("full", link({"title": UID(4), "originalURL": UID(5), "specialization2": UID(7), "icon": UID(9), "image": UID(10)},
    ["Meta title", {"NS.base": UID(0), "NS.relative": UID(6)}, "https://WWW.Example.com:8443/a?b", 
     {"name": UID(8), "subtitle": "", "artist": " The Artist ", "album": "Album"}, "Song name",
     {"richLinkImageAttachmentSubstituteIndex": 2.9}, {"richLinkImageAttachmentSubstituteIndex": 1, "deep": [{"richLinkImageAttachmentSubstituteIndex": 4}]}]))
write("url_fallback", link({"URL": UID(4), "icon": UID(6)}, [{"NS.relative": UID(5)}, "https://youtu.be/x", {"richLinkImageAttachmentSubstituteIndex": "1"}]))
write("caption", arc(UID(1), [{"$class": UID(4), "NS.objects": [UID(2), UID(3)]}, 5, {"info": [{"caption": " In a list "}]}, cls]))
write("uid0", arc(UID(0), ["x"]))
write("uid_len", arc(UID(2), [{"title": "t"}]))
write("empty_objects", {"$archiver": "NSKeyedArchiver", "$top": {"root": UID(1)}, "$objects": []})
write("short_keys", arc(UID(1), [{"$class": UID(5), "NS.keys": [UID(2), UID(3), UID(4)], "NS.objects": [UID(4), UID(4)]}, "a", "b", "val", cls]))
write("bad_keys", arc(UID(1), [{"NS.keys": [UID(2), UID(0), 7], "NS.objects": [UID(3), UID(3), UID(3)]}, "k", "v"]))
write("null_text", arc(UID(1), [{"$class": UID(3), "a": UID(0), "b": "$null", "c": "kept"}, cls]))
# plistlib writes no UIDs in XML: the archive's XML form spells them as CF$UID dictionaries.
with open(os.path.join(out, "xml_title.plist"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>$archiver</key><string>NSKeyedArchiver</string>'
            '<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>'
            '<key>$objects</key><array><string>$null</string><dict><key>ldtext</key><string>from XML</string></dict></array></dict></plist>')
# 30 objects each naming the next twice: 2^30 paths through 31 objects.
objs = [[UID(i + 2), UID(i + 2)] for i in range(30)] + ["end"]
write("dag", arc(UID(1), objs))
# a cycle
write("cycle", arc(UID(1), [{"next": UID(2)}, {"next": UID(1), "title": ""}]))
)PY";

class Payloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fakes::TempDir();
    std::string py = plist::python_peer::findPython();
    if (py.empty()) return;
    fs::path script = fs::path(dir_->path()) / "make.py";
    ASSERT_TRUE(writeFileAtomic(script, std::string_view(kScript)));
    ok_ = plist::python_peer::runPython(py, {script.string(), dir_->path()}) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "python3 with plistlib is needed to write the archives";
  }
  static Bytes payload(const std::string& name) {
    auto b = readFile(fs::path(dir_->path()) / (name + ".plist"), 1 << 20);
    EXPECT_TRUE(b) << name;
    return b ? *b : Bytes{};
  }
  static inline fakes::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(Payloads, NoPreviewAndNoTitleFromBrokenInput) {
  for (const char* name : {"uid0", "uid_len", "empty_objects"}) {
    EXPECT_FALSE(linkPreviewFromPayload(payload(name))) << name;
    EXPECT_EQ(richTitleFromPayload(payload(name)), "") << name;
    EXPECT_EQ(decodeKeyedArchive(payload(name)), nullptr) << name;
  }
  EXPECT_FALSE(linkPreviewFromPayload(Bytes{}));
  EXPECT_FALSE(linkPreviewFromPayload(toBytes("not a property list")));
  EXPECT_EQ(richTitleFromPayload(toBytes("bplist00garbage")), "");
}

TEST_F(Payloads, ArchivedCollectionsAndNulls) {
  auto shortKeys = decodeKeyedArchive(payload("short_keys"));
  ASSERT_TRUE(shortKeys && shortKeys->isDict());
  EXPECT_EQ(shortKeys->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shortKeys->getString("a"), "val");

  auto badKeys = decodeKeyedArchive(payload("bad_keys"));
  ASSERT_TRUE(badKeys);
  EXPECT_EQ(badKeys->keys(), (std::vector<std::string>{"k"}));

  auto nulls = decodeKeyedArchive(payload("null_text"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->has("$class"));
  EXPECT_EQ(nulls->get("a"), nullptr);
  EXPECT_EQ(nulls->get("b"), nullptr);
  EXPECT_EQ(nulls->getString("c"), "kept");

  auto list = decodeKeyedArchive(payload("caption"));
  ASSERT_TRUE(list && list->isArray());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(Payloads, PreviewMembers) {
  auto t = linkPreviewFromPayload(payload("title_only"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "A title");
  EXPECT_EQ(t->url, "");
  EXPECT_EQ(t->iconIndex, -1);
  EXPECT_FALSE(linkPreviewFromPayload(payload("nothing")));

  auto f = linkPreviewFromPayload(payload("full"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title, "Song name");  // the specialization's name wins
  EXPECT_EQ(f->subtitle, "The Artist");
  EXPECT_EQ(f->url, "https://WWW.Example.com:8443/a?b");
  EXPECT_EQ(f->service, "www.example.com:8443");
  EXPECT_EQ(f->iconIndex, 2);  // the real 2.9
  std::multiset<int64_t> cards(f->cardIndexes.begin(), f->cardIndexes.end());
  EXPECT_EQ(cards, (std::multiset<int64_t>{1, 2, 4}));

  auto u = linkPreviewFromPayload(payload("url_fallback"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "https://youtu.be/x");
  EXPECT_EQ(u->service, "YouTube");
  EXPECT_EQ(u->iconIndex, -1);  // an index stored as text
}

TEST_F(Payloads, TitlesWithoutPreview) {
  EXPECT_FALSE(linkPreviewFromPayload(payload("caption")));
  EXPECT_EQ(richTitleFromPayload(payload("caption")), "In a list");
  EXPECT_EQ(richTitleFromPayload(payload("xml_title")), "from XML");
  EXPECT_EQ(richTitleFromPayload(payload("cycle")), "");
}

TEST_F(Payloads, SharedObjectsResolveOnce) {
  auto start = std::chrono::steady_clock::now();
  auto root = decodeKeyedArchive(payload("dag"));
  EXPECT_EQ(richTitleFromPayload(payload("dag")), "");
  EXPECT_FALSE(linkPreviewFromPayload(payload("dag")));
  ASSERT_TRUE(root && root->isArray());
  // Both elements are one shared node, not two copies.
  EXPECT_EQ(root->at(0).get(), root->at(1).get());
  // Not a timing test: 2^25 nodes would take minutes and gigabytes; this finishes at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ServiceName, Hosts) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {{"https://www.youtube.com/watch?v=1", "YouTube"},
               {"https://music.apple.com/us/album/1", "Apple Music"},
               {"apps.apple.com/app/id1", "App Store"},
               {"https://user@Example.ORG#frag", "user@example.org"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(serviceNameOfURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tovrax::extractors
