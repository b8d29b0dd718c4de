// The workbook writer: names, cells, widths and pictures, and what openpyxl and zipfile read.
#include "export/xlsx.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "base/files.h"
#include "fakes/device/temp_dir.h"
#include "independent.h"

namespace tovrax::exporter {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using namespace std::string_literals;

const Bytes kPNG = toBytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1F\x15\xC4\x89"s);

std::vector<std::string> entryNames(const std::string& path) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++) out.push_back(zip_get_name(z, zip_uint64_t(i), 0));
  zip_close(z);
  return out;
}

std::string entry(const std::string& path, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return {};
  zip_stat_t st;
  std::string out;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    out.resize(st.size);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

TEST(SheetNames, ValidAndUniqueIgnoringCase) {
  EXPECT_EQ(sanitizeSheetName("a/b:c?"), "a_b_c_");
  EXPECT_EQ(sanitizeSheetName("[x]*\\"), "_x___");
  EXPECT_EQ(sanitizeSheetName(""), "Sheet");
  EXPECT_EQ(sanitizeSheetName(std::string(40, 'n')), std::string(31, 'n'));
  std::vector<XlsxSheet> sheets(6);
  sheets[0].Name = "sms";
  sheets[2].Name = "SMS";
  sheets[3].Name = "sms";
  sheets[4].Name = std::string(31, 'x');
  sheets[5].Name = std::string(35, 'X');
  auto names = workbookSheetNames(sheets);
  EXPECT_EQ(names, (std::vector<std::string>{"sms", "Sheet2", "SMS (2)", "sms (3)", std::string(31, 'x'),
                                             std::string(27, 'X') + " (2)"}));
  sheets[1].Name = "bad \xFF utf";
  EXPECT_EQ(workbookSheetNames(sheets)[1], "bad \xEF\xBF\xBD utf");
}

TEST(SheetCells, TextIsCleanedCutAndEscaped) {
  EXPECT_EQ(xmlCellText("<b>"), "&lt;b&gt;");
  EXPECT_EQ(xmlCellText("a\"&'"), "a&quot;&amp;&apos;");
  EXPECT_EQ(xmlCellText("nul\0vt\x0b tab\tlf\n"s), "nulvt tab\tlf\n");
  EXPECT_EQ(xmlCellText("x\xEF\xBF\xBEy\xEF\xBF\xBF"), "xy");
  EXPECT_EQ(xmlCellText("bad\xC3"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(xmlCellText(std::string(40000, 'a')).size(), kMaxCellUnits);
  // An astral character counts two units and is never split.
  std::string emoji = std::string(kMaxCellUnits - 1, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(xmlCellText(emoji), std::string(kMaxCellUnits - 1, 'a'));
}

TEST(SheetColumns, LettersAndWidths) {
  struct Case {
    uint64_t n;
    std::string letters;
  } cases[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {28, "AB"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}};
  for (const auto& c : cases) EXPECT_EQ(columnLetters(c.n), c.letters) << c.n;
  XlsxSheet s;
  s.Header = {"短", "url", "pic"};
  s.Rows = {{"中文字", std::string(100, 'u'), "x"}, {"", "", "", "extra"}};
  s.Images = {{.Row = 2, .Col = 2}, {.Row = 2, .Col = 9}};
  EXPECT_EQ(sheetColumnWidths(s), (std::vector<double>{8, 60, 18, 8}));
  EXPECT_EQ(xlsxImageExt(" .JPEG"), "jpg");
  EXPECT_EQ(xlsxImageExt("webp"), "png");
  EXPECT_EQ(xlsxImageExt(""), "png");
  EXPECT_EQ(xlsxImageExt("GIF"), "gif");
}

TEST(Workbook, EmptyListGivesOneEmptySheet) {
  TempDir t;
  ASSERT_TRUE(writeXLSX(t / "e.xlsx", {}));
  auto names = entryNames(t / "e.xlsx");
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"}));
  EXPECT_NE(entry(t / "e.xlsx", "xl/workbook.xml").find("name=\"Sheet1\""), std::string::npos);
  EXPECT_EQ(entry(t / "e.xlsx", "xl/worksheets/sheet1.xml").find("<cols>"), std::string::npos);
}

TEST(Workbook, RowsHeightsAndReferences) {
  TempDir t;
  XlsxSheet s;
  s.Name = "r";
  s.Header = {"h"};
  s.Rows = {std::vector<std::string>(28, "c")};
  s.RowHeights = {{1, 20}, {2, 84}};
  XlsxSheet bare{.Name = "bare", .Rows = {{"only"}}};
  ASSERT_TRUE(writeXLSX(t / "r.xlsx", {s, bare}));
  std::string x = entry(t / "r.xlsx", "xl/worksheets/sheet1.xml");
  EXPECT_NE(x.find("<row r=\"1\" ht=\"20\" customHeight=\"1\"><c r=\"A1\" s=\"1\""), std::string::npos);
  EXPECT_NE(x.find("<row r=\"2\" ht=\"84\""), std::string::npos);
  EXPECT_NE(x.find("<c r=\"AB2\""), std::string::npos);
  EXPECT_NE(x.find("<col min=\"28\" max=\"28\""), std::string::npos);
  std::string y = entry(t / "r.xlsx", "xl/worksheets/sheet2.xml");
  EXPECT_NE(y.find("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\">"), std::string::npos);  // no header: data from row 1
  EXPECT_EQ(y.find("ht="), std::string::npos);
}

TEST(Workbook, FailedWriteLeavesNoFile) {
  TempDir t;
  EXPECT_FALSE(writeXLSX(t / "no/such/dir/w.xlsx", {XlsxSheet{.Name = "a"}}));
  ASSERT_TRUE(writeFileAtomic(t / "keep.xlsx", std::string_view("old")));
  XlsxSheet s{.Name = "p", .Images = {{.Row = 1, .Col = 0, .Ext = "png", .FilePath = t / "gone.png"}}};
  ASSERT_TRUE(writeXLSX(t / "keep.xlsx", {s}));  // an unreadable picture file is written empty
  EXPECT_EQ(entry(t / "keep.xlsx", "xl/media/image1.png"), "");
}

// A picture file is embedded only as a regular file inside its root: a link (in its own name or a
// folder above it leading out), a FIFO (whose open would block) or a file over the limit is an
// empty picture, and the workbook is still written.
TEST(Workbook, PictureFilesAreEmbeddedOnlyAsTheRootsOwnRegularFiles) {
  TempDir t, outside;
  fs::path root = t / "tree";
  fs::create_directories(root / "in");
  ASSERT_TRUE(writeFileAtomic(root / "in" / "own.png", kPNG));
  ASSERT_TRUE(writeFileAtomic(outside / "secret.png", kPNG));
  fs::create_symlink(outside / "secret.png", root / "in" / "link.png");
  fs::create_directory_symlink(outside.path(), root / "out");
  ASSERT_EQ(::mkfifo((root / "in" / "fifo.png").c_str(), 0600), 0);
  ASSERT_TRUE(writeFileAtomic(root / "in" / "big.png", std::string(kMaxFilePicture + 1, 'x')));
  struct Case {
    fs::path file;
    std::string fileRoot;
    bool embedded;
  } cases[] = {{root / "in" / "own.png", root.string(), true},
               {root / "in" / "own.png", "", true},
               {root / "in" / "link.png", root.string(), false},
               {root / "out" / "secret.png", root.string(), false},
               {root / "in" / "fifo.png", root.string(), false},
               {root / "in" / "big.png", root.string(), false}};
  XlsxSheet s{.Name = "p"};
  for (const auto& c : cases) s.Images.push_back({.Row = 1, .Col = 0, .Ext = "png", .FilePath = c.file, .FileRoot = c.fileRoot});
  ASSERT_TRUE(writeXLSX(t / "w.xlsx", {s}));
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(entry(t / "w.xlsx", "xl/media/image" + std::to_string(i + 1) + ".png"),
              cases[i].embedded ? std::string(asText(kPNG)) : "")
        << cases[i].file;
}

// Picture files are opened one at a time while the archive is written: a workbook of more
// pictures than the process may hold descriptors is still written whole (in a child whose limit
// is lowered).
TEST(Workbook, PictureFilesHoldNoDescriptorsOnceWritten) {
  TempDir t;
  ASSERT_TRUE(writeFileAtomic(t / "p.png", kPNG));
  XlsxSheet s{.Name = "p"};
  for (int i = 0; i < 300; i++) s.Images.push_back({.Row = 1, .Col = 0, .Ext = "png", .FilePath = t / "p.png", .FileRoot = t.path()});
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::_Exit(writeXLSX(t / "w.xlsx", {s}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the workbook failed under the lowered limit";
  EXPECT_EQ(entry(t / "w.xlsx", "xl/media/image300.png"), std::string(asText(kPNG)));
}

TEST(Workbook, OpenpyxlReadsNamesTextsAndPictures) {
  TempDir t;
  ASSERT_TRUE(writeFileAtomic(t / "from_file.png", kPNG));
  std::string longCell(40000, 'z');
  XlsxSheet a;
  a.Name = "信息";
  a.Header = {"时间", "内容", "图片"};
  a.Rows = {{"2026-01-01 12:00:00", "<b>粗体</b> & 'q'", ""}, {"x", longCell, ""}};
  a.Images = {{.Row = 2, .Col = 2, .Ext = ".JPEG", .Data = kPNG}, {.Row = 0, .Col = -1, .Ext = "webp", .Data = kPNG}};
  a.RowHeights = {{2, 84}};
  XlsxSheet b;
  b.Name = "信息";  // the same name again: Excel refuses duplicates
  b.Header = {"n"};
  b.Rows = {{"1"}};
  b.Images = {{.Row = 2, .Col = 0, .Ext = "gif", .Data = kPNG}, {.Row = 2, .Col = 0, .Ext = "png", .FilePath = t / "from_file.png"}};
  ASSERT_TRUE(writeXLSX(t / "w.xlsx", {a, b}));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(t / "w.xlsx").permissions(), fs::perms(0666 & ~mask));

  auto read = testing::readIndependently("xlsx", t / "w.xlsx");
  ASSERT_TRUE(read);
  const Json& sheets = (*read)["sheets"];
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0]["name"], "信息");
  EXPECT_EQ(sheets[1]["name"], "信息 (2)");
  EXPECT_EQ(sheets[0]["rows"][0], Json::array({"时间", "内容", "图片"}));
  EXPECT_EQ(sheets[0]["rows"][1][1], "<b>粗体</b> & 'q'");
  EXPECT_EQ(sheets[0]["rows"][2][1], std::string(kMaxCellUnits, 'z'));
  EXPECT_EQ(sheets[1]["rows"], Json::parse(R"([["n"],["1"]])"));

  // Package order, Deflate and no time on every entry.
  std::vector<std::string> names;
  for (const auto& e : (*read)["entries"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["method"], 8) << e["name"];
    EXPECT_EQ(e["date"], Json::parse("[1980,1,1,0,0,0]")) << e["name"];
    EXPECT_EQ(e["extra"], "") << e["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                       "xl/styles.xml", "xl/worksheets/sheet1.xml", "xl/media/image1.jpg", "xl/media/image2.png",
                       "xl/worksheets/_rels/sheet1.xml.rels", "xl/drawings/drawing1.xml",
                       "xl/drawings/_rels/drawing1.xml.rels", "xl/worksheets/sheet2.xml", "xl/media/image3.gif",
                       "xl/media/image4.png", "xl/worksheets/_rels/sheet2.xml.rels", "xl/drawings/drawing2.xml",
                       "xl/drawings/_rels/drawing2.xml.rels"}));
  EXPECT_EQ((*read)["drawings"]["xl/drawings/drawing1.xml"], Json::parse(R"([[2,1,"rId1"],[0,0,"rId2"]])"));
  EXPECT_EQ((*read)["drawings"]["xl/drawings/drawing2.xml"], Json::parse(R"([[0,1,"rId1"],[0,1,"rId2"]])"));
  for (int i = 1; i <= 4; i++) {
    std::string ext = i == 1 ? "jpg" : i == 3 ? "gif" : "png";
    EXPECT_EQ((*read)["media"]["xl/media/image" + std::to_string(i) + "." + ext], kPNG.size()) << i;
  }
  std::string rels = entry(t / "w.xlsx", "xl/drawings/_rels/drawing2.xml.rels");
  EXPECT_NE(rels.find("Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                      "Target=\"../media/image3.gif\""),
            std::string::npos);
}

}  // namespace
}  // namespace tovrax::exporter
