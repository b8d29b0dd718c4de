// CSV and TXT table files, JSON and SQL row documents, checked byte for byte and by Debian's own
// readers.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/rows.h"
#include "export/table_file.h"
#include "fakes/device/temp_dir.h"
#include "independent.h"

namespace tovrax::exporter {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

const std::string kBOM = "\xEF\xBB\xBF";

TEST(TableFiles, GoldenBytes) {
  struct Case {
    std::vector<std::string> header;
    TableRows rows;
    std::string csv, txt;
  } cases[] = {
      {{"a", "b"}, {}, kBOM + "a,b\n", kBOM + "a\tb\r\n"},
      {{}, {}, kBOM + "\n", kBOM + "\r\n"},
      {{"h"}, {{"a,b"}}, kBOM + "h\n\"a,b\"\n", kBOM + "h\r\na,b\r\n"},
      {{"h"}, {{"line\nbreak", "cr\rx"}}, kBOM + "h\n\"line\nbreak\",\"cr\rx\"\n", kBOM + "h\r\nline break\tcr x\r\n"},
      {{"h"}, {{" lead", "\\.", "q\"t", "", "tab\tin"}}, kBOM + "h\n\" lead\",\"\\.\",\"q\"\"t\",,tab\tin\n",
       kBOM + "h\r\n lead\t\\.\tq\"t\t\ttab in\r\n"},
      {{"h"}, {{"\xE3\x80\x80" "ideographic space"}}, kBOM + "h\n\"\xE3\x80\x80ideographic space\"\n",
       kBOM + "h\r\n\xE3\x80\x80ideographic space\r\n"},
      {{"a", "b"}, {{"1"}, {"1", "2", "3"}}, kBOM + "a,b\n1\n1,2,3\n", kBOM + "a\tb\r\n1\r\n1\t2\t3\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeCSV(c.header, c.rows), c.csv);
    EXPECT_EQ(encodeTXT(c.header, c.rows), c.txt);
  }
}

// The field test reads words of 4, 8 and 16 bytes with overlapping ends: a quoting byte at any
// place of a field of any length must be seen, and a field without one copied whole.
TEST(TableFiles, QuotingByteAtEveryPlaceOfEveryLength) {
  for (size_t n = 1; n <= 40; n++) {
    std::string plain;
    for (size_t i = 0; i < n; i++) plain += char('a' + i % 26);
    std::vector<std::string> fields{plain};
    std::vector<std::string> want{plain};
    for (char q : {',', '"', '\r', '\n'})
      for (size_t at = 0; at < n; at++) {
        std::string f = plain;
        f[at] = q;
        fields.push_back(f);
        std::string doubled = q == '"' ? f.substr(0, at) + "\"\"" + f.substr(at + 1) : f;
        want.push_back("\"" + doubled + "\"");
      }
    std::string line;
    for (size_t i = 0; i < want.size(); i++) line += (i ? "," : "") + want[i];
    ASSERT_EQ(encodeCSV({"h"}, {fields}), kBOM + "h\n" + line + "\n") << "length " << n;
  }
}

TEST(TableFiles, WrittenFileIsTheEncodingAndPythonCsvReadsItBack) {
  TempDir t;
  std::vector<std::string> header{"时间", "内容"};
  TableRows rows{{"2026-01-01", "a,b \"quoted\"\nsecond line"}, {" lead", ""}, {"\\.", "末尾"}};
  auto env = writeTableFile(t / "out.csv", "csv", header, rows);
  ASSERT_EQ(env.status, 0) << env.error;
  EXPECT_EQ(env.data, t / "out.csv");
  EXPECT_EQ(readTextFile(t / "out.csv", 1 << 20).value(), encodeCSV(header, rows));
  auto read = testing::readIndependently("csv", t / "out.csv");
  ASSERT_TRUE(read);
  Json want = Json::array({header});
  for (const auto& r : rows) want.push_back(r);
  EXPECT_EQ(*read, want);

  env = writeTableFile(t / "out.txt", "txt", header, rows);
  ASSERT_EQ(env.status, 0);
  EXPECT_EQ(readTextFile(t / "out.txt", 1 << 20).value(), encodeTXT(header, rows));
  env = writeTableFile(t / "missing/out.csv", "csv", header, rows);
  EXPECT_EQ(env.status, 1);
  EXPECT_FALSE(fs::exists(t / "missing"));
}

TEST(RowDocuments, ColumnNames) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  } cases[] = {
      {{"export_name", "export_name", "Name!"}, {"name", "name_2", "name_3"}},
      {{"export_2fa", "ok", ""}, {"col1", "ok", "col3"}},
      {{" export_Send Time ", "__x__", "é"}, {"send_time", "x", "col3"}},
      {{"column", "select"}, {"column", "select"}},
      {{"a"}, {"a", "col2"}},  // fewer ids than labels
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels(c.want.size(), "L");
    EXPECT_EQ(uniqueColumnNames(c.ids, labels), c.want);
  }
  EXPECT_EQ(sqlTableName("safari-history"), "tovrax_safari_history");
  EXPECT_EQ(sqlTableName("---"), "tovrax_data");
  EXPECT_EQ(sqlTableName("Installed Apps"), "tovrax_installed_apps");
}

TEST(RowDocuments, LiteralsAndSizes) {
  EXPECT_EQ(sqlQuote("O'Brien"), "'O''Brien'");
  EXPECT_EQ(sqlQuote(""), "NULL");
  EXPECT_EQ(sqlQuote(std::string("\0\0", 2)), "NULL");
  EXPECT_EQ(sqlQuote(std::string("a\0b", 3)), "'ab'");
  EXPECT_EQ(sqlQuoteString(""), "''");
  EXPECT_EQ(sqlTimeLiteral(0), "NULL");
  EXPECT_EQ(escapeExportText(std::string("a\r\nb\rc\nd\0e", 10)), "a b c de");
  struct Size {
    int64_t n;
    std::string want;
  } sizes[] = {{0, ""}, {-1, ""}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
               {1048576, "1.0 MB"}, {int64_t(1) << 50, "1.0 PB"}};
  for (const auto& s : sizes) EXPECT_EQ(formatExportSize(s.n), s.want) << s.n;
}

TEST(RowDocuments, SqlScriptBatchesAndLoadsInSqlite) {
  ASSERT_TRUE(app::SetUiLanguage("en-US"));
  TempDir t;
  std::vector<std::string> ids{"column", "export_name", "export_name"};
  std::vector<std::string> labels{"Column", "Name\nwith break", "Name"};
  TableRows rows;
  for (int i = 0; i < 450; i++) rows.push_back({std::to_string(i), i == 0 ? "O'Brien" : "n", ""});
  rows.push_back({"short"});
  std::string script = writeRowsSQL("safari-history", ids, labels, rows);
  size_t inserts = 0;
  for (size_t p = script.find("INSERT INTO"); p != std::string::npos; p = script.find("INSERT INTO", p + 1)) inserts++;
  EXPECT_EQ(inserts, 3u);  // 451 rows: 200, 200, 51
  EXPECT_NE(script.find("-- name: Name with break\n"), std::string::npos);
  EXPECT_NE(script.find("\"column\" TEXT,"), std::string::npos);
  EXPECT_EQ(writeRowsSQL("x", ids, labels, {}).find("INSERT"), std::string::npos);

  auto env = exportRows(t / "out.sql", "sql", "safari-history", ids, labels, rows);
  ASSERT_EQ(env.status, 0) << env.error;
  auto read = testing::readIndependently("sql", t / "out.sql");
  ASSERT_TRUE(read);
  const Json& table = (*read)["tovrax_safari_history"];
  EXPECT_EQ(table["columns"], Json::array({"column", "name", "name_2"}));
  ASSERT_EQ(table["rows"].size(), 451u);
  EXPECT_EQ(table["rows"][0], Json::array({"0", "O'Brien", nullptr}));
  EXPECT_EQ(table["rows"][450], Json::array({"short", nullptr, nullptr}));
}

TEST(RowDocuments, JsonDocumentOrdersRowMembersAndEscapesHtml) {
  auto doc = writeRowsJSON("sms", {"export_time", "export_name"}, {"Time", "Name"}, {{"t1", "<b>&"}, {"t2"}});
  ASSERT_TRUE(doc);
  auto j = json::parse(*doc);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dataType", "exportedAt", "count", "columns", "rows"}));
  EXPECT_EQ((*j)["count"], 2);
  EXPECT_EQ((*j)["columns"][0], (Json{{"key", "time"}, {"label", "Time"}}));
  EXPECT_EQ((*j)["rows"][1], (Json{{"name", ""}, {"time", "t2"}}));
  // Row members in byte order of names: name before time, whatever the column order.
  EXPECT_LT(doc->find("\"name\": \"\\u003cb\\u003e\\u0026\""), doc->find("\"time\": \"t1\""));
  EXPECT_NE(doc->find("\n  \"dataType\": \"sms\""), std::string::npos);
  auto empty = writeRowsJSON("x", {}, {}, {});
  EXPECT_NE(empty->find("\"columns\": []"), std::string::npos);
  EXPECT_NE(empty->find("\"rows\": []"), std::string::npos);
  EXPECT_EQ(encodeJSONNoEscape(Json{{"a", "<&>"}}).value(), "{\n  \"a\": \"<&>\"\n}\n");
}

}  // namespace
}  // namespace tovrax::exporter
