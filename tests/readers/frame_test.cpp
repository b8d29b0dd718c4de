// The reader frame, the protocol-buffer scanners and the items payload.
#include "readers/frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "app/catalogue.h"
#include "base/record.h"
#include "fakes/device/temp_dir.h"
#include "readers/proto.h"

namespace tovrax::readers {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using namespace std::string_literals;

struct Item {
  std::string name;
  int64_t count = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("Name", &Item::name), rec::field("Count", &Item::count)};
  }
  friend bool operator==(const Item&, const Item&) = default;
};

void makeDB(const fs::path& path, std::string_view sql) {
  fs::create_directories(path.parent_path());
  auto d = db::Database::open(path);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->exec(sql));
}

ReaderQuery<Item> query(std::string sql, bool tolerant = false) {
  return {{"var", "mobile", "Library", "Items", "items.db"},
          std::move(sql),
          [](const db::Statement& r) -> std::optional<Item> {
            if (r.text(0) == "skip") return std::nullopt;
            return Item{r.text(0), r.int64(1)};
          },
          tolerant ? std::span<const std::string_view>(kMissingSchema) : std::span<const std::string_view>()};
}

class ReaderFrame : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::SetUiLanguage("en-US")); }
  fs::path dbPath() { return fs::path(tree.path()) / "var/mobile/Library/Items/items.db"; }
  TempDir tree;
};

TEST_F(ReaderFrame, MissingDatabaseOrEmptyTableAnswersAnEmptyList) {
  auto env = readerEnvelope(readTree(tree.path(), query("SELECT name, count FROM items")));
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.toJson()["Data"], Json::array());
  // A file where a folder of the path should be: still "not there".
  makeDB(fs::path(tree.path()) / "var/mobile/Library/Items", "CREATE TABLE x(v)");
  EXPECT_EQ(readTree(tree.path(), query("SELECT 1")).value(), std::vector<Item>{});
  fs::remove(fs::path(tree.path()) / "var/mobile/Library/Items");
  makeDB(dbPath(), "CREATE TABLE items(name, count)");
  env = readerEnvelope(readTree(tree.path(), query("SELECT name, count FROM items")));
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.toJson()["Data"], Json::array());
}

TEST_F(ReaderFrame, NullColumnsKeepTheirRowsAndUnconvertibleRowsAreSkipped) {
  makeDB(dbPath(), "CREATE TABLE items(name, count); INSERT INTO items VALUES ('a', 1), (NULL, NULL), ('skip', 3), ('b', NULL)");
  auto r = readTree(tree.path(), query("SELECT name, count FROM items ORDER BY rowid"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Item>{{"a", 1}, {"", 0}, {"b", 0}}));
  auto env = readerEnvelope(r);
  EXPECT_EQ(env.toJson()["Data"][1], (Json{{"Name", ""}, {"Count", 0}}));
}

TEST_F(ReaderFrame, FailuresAreTranslatedNotAnsweredAsEmptyOrPartial) {
  makeDB(dbPath(), "CREATE TABLE items(name, count); INSERT INTO items VALUES ('a', 1), ('b', 2), ('c', 3)");
  // The missing-table wording is "no rows" only for readers that accept an older schema.
  EXPECT_EQ(readTree(tree.path(), query("SELECT name, count FROM gone", true)).value(), std::vector<Item>{});
  EXPECT_EQ(readerEnvelope(readTree(tree.path(), query("SELECT name, count FROM gone"))).status, 1);
  EXPECT_EQ(readTree(tree.path(), query("SELECT name, nope FROM items", true)).value(), std::vector<Item>{});
  // A row that fails while stepping ends the read with an error, not with the rows before it.
  auto partial = readTree(tree.path(), query(
      "SELECT name, CASE WHEN count = 3 THEN abs(-9223372036854775807 - 1) ELSE count END FROM items ORDER BY rowid"));
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().text().find("integer overflow"), std::string::npos) << partial.error().text();
  auto env = readerEnvelope(partial);
  EXPECT_EQ(env.status, 1);
  EXPECT_FALSE(env.error.empty());
}

TEST_F(ReaderFrame, AnUnexaminablePathIsAnErrorAndAnUnopenableFileToo) {
  fs::create_directories(fs::path(tree.path()) / "var/mobile");
  fs::create_symlink("Library", fs::path(tree.path()) / "var/mobile/Library");  // a link to itself
  auto r = readTree(tree.path(), query("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(readerEnvelope(r).status, 1);
  fs::remove(fs::path(tree.path()) / "var/mobile/Library");
  fs::create_directories(dbPath().parent_path());
  {
    std::FILE* f = std::fopen(dbPath().c_str(), "w");
    std::fputs(std::string(1000, 'x').c_str(), f);
    std::fclose(f);
  }
  EXPECT_EQ(readerEnvelope(readTree(tree.path(), query("SELECT 1"))).status, 1);
}

// A tree made by someone else: a database that is a link out of the tree, or a FIFO in its
// place, is a clear error at once (a FIFO's open would wait for ever).
TEST_F(ReaderFrame, LinksOutOfTheTreeAndSpecialFilesAreRefused) {
  TempDir outside;
  fs::path secret = fs::path(outside.path()) / "secret.db";
  makeDB(secret, "CREATE TABLE items(name, count); INSERT INTO items VALUES ('secret', 1)");
  fs::create_directories(dbPath().parent_path());
  std::vector<std::function<void()>> plant = {
      [&] { fs::create_symlink(secret, dbPath()); },
      [&] { ASSERT_EQ(::mkfifo(dbPath().c_str(), 0600), 0); },
      [&] {
        fs::remove_all(dbPath().parent_path());
        fs::create_directory_symlink(outside.path(), dbPath().parent_path());
        fs::rename(secret, dbPath());
      },
  };
  for (size_t i = 0; i < plant.size(); i++) {
    SCOPED_TRACE(i);
    plant[i]();
    auto r = readTree(tree.path(), query("SELECT name, count FROM items"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(db::errNotTreeFile)) << r.error().text();
    auto env = readerEnvelope(r);
    EXPECT_EQ(env.status, 1);
    EXPECT_EQ(env.data, app::Localize("backup_file_refused"));
    std::error_code ec;
    fs::remove(dbPath(), ec);
  }
}

TEST(ProtoScan, Cases) {
  const std::string abcBytes = "\x0A\x03" "abc"s;
  ByteView abc = asBytes(abcBytes);
  ASSERT_TRUE(protoBytesField(abc, 1));
  EXPECT_EQ(asText(*protoBytesField(abc, 1)), "abc");
  EXPECT_EQ(protoBytesField(abc, 1)->data(), abc.data() + 2);  // a view, not a copy
  EXPECT_FALSE(protoBytesField(abc, 2));

  std::string fixed = "\x0D\x01\x02\x03\x04"s;
  EXPECT_EQ(protoFixed32Field(asBytes(fixed), 1), 67305985u);
  EXPECT_FALSE(protoFixed32Field(asBytes("\x0D\x01\x02\x03"s), 1));

  // Varint 300 in field 2, skipping a fixed64 and a fixed32 of other numbers first.
  std::string mixed = "\x19" "12345678" "\x25" "abcd" "\x10\xAC\x02"s;
  EXPECT_EQ(protoVarintField(asBytes(mixed), 2), 300u);
  EXPECT_FALSE(protoVarintField(asBytes(mixed), 3));

  // Eleven-byte key: the scan ends even though the wanted field follows.
  std::string longKey = std::string(10, '\x80') + "\x01" + "\x0A\x01z";
  EXPECT_FALSE(protoBytesField(asBytes(longKey), 1));
  // A ten-byte varint whose last byte ends it is fine.
  std::string tenBytes = "\x08" + std::string(9, '\xFF') + "\x01" + "\x12\x01q";
  EXPECT_EQ(asText(*protoBytesField(asBytes(tenBytes), 2)), "q");

  // Repeated fields until one runs past the end.
  std::string repeated = "\x0A\x01x\x12\x01-\x0A\x02yz\x0A\x09short"s;
  auto all = protoBytesFields(asBytes(repeated), 1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(asText(all[0]), "x");
  EXPECT_EQ(asText(all[1]), "yz");
  EXPECT_TRUE(protoBytesFields(asBytes("\x12\x01-"s), 1).empty());

  // Groups stop every scanner at that field.
  for (std::string g : {"\x0B\x0A\x01z"s, "\x0C\x0A\x01z"s}) {
    EXPECT_FALSE(protoBytesField(asBytes(g), 1));
    EXPECT_TRUE(protoBytesFields(asBytes(g), 1).empty());
  }
  EXPECT_FALSE(protoVarintField(asBytes("\x08"s), 1));  // value missing
  EXPECT_FALSE(protoBytesField({}, 1));
}

TEST(ItemsPayload, BlankOrEmptyPayloadsReadEverything) {
  int reads = 0;
  std::function<Result<std::vector<Item>>()> readAll = [&]() -> Result<std::vector<Item>> {
    reads++;
    return std::vector<Item>{{"all", 9}};
  };
  for (std::string p : {"[]", "null", "{}", "  ", "", "not json", "[1, 2]"}) {
    reads = 0;
    auto r = decodeItemsOrReadAll<Item>(p, readAll);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(*r, (std::vector<Item>{{"all", 9}})) << p;
    EXPECT_EQ(reads, 1) << p;
  }
  reads = 0;
  auto r = decodeItemsOrReadAll<Item>(R"( [{"NAME": "sent", "count": 2, "other": true}] )", readAll);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Item>{{"sent", 2}}));
  EXPECT_EQ(reads, 0);
  std::function<Result<std::vector<Item>>()> failing = [] { return Result<std::vector<Item>>(fail("read broke")); };
  EXPECT_FALSE(decodeItemsOrReadAll<Item>("[]", failing));
}

}  // namespace
}  // namespace tovrax::readers
