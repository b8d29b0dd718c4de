// The type tables of every data type, the spreadsheets by type with their pictures (read back by
// openpyxl), and the media the exports copy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/catalogue.h"
#include "base/files.h"
#include "dispatch/dispatch.h"
#include "dispatch/sheets.h"
#include "dispatch/type_sheets.h"
#include "export/dialogs.h"
#include "tests/dispatch/fake_dialogs.h"
#include "export/independent.h"
#include "tables/tables.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::dispatch {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using Row = std::vector<std::string>;

using testing::FakeDialogs;

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(writeFileAtomic(p, b));
}

class Sheets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll(tables::defaultResourceDir())); }
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    exporter::setExportDialogs(&fake);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  std::vector<Row> rowsOf(std::string_view key, std::string_view items, const ExportMediaRecord& m = {}) {
    auto t = buildTypeSheets(key, items, m);
    EXPECT_TRUE(t) << key << ": " << (t ? "" : t.error().text());
    return t ? t->rows : std::vector<Row>{};
  }
  // The workbook's one sheet as openpyxl reads it, with the pictures' anchors and media parts.
  std::optional<Json> workbook(const fs::path& p) { return exporter::testing::readIndependently("xlsx", p); }
  fs::path media() { return fs::path(tree.path()) / "var/mobile/Media"; }
  FakeDialogs fake;
  TempDir tree, out;
};

TEST_F(Sheets, EveryTypeHasItsHeaderForEmptyAndNullItems) {
  struct Case {
    const char* key;
    size_t columns;
  } cases[] = {{"sms", 5},         {"contacts", 11},   {"notes", 5},       {"calendar", 5},     {"tcc", 4},
               {"safari", 2},      {"safari-history", 3}, {"safari-tabs", 4}, {"callhistory", 6}, {"whatsapp-calls", 6},
               {"installed-apps", 4}, {"homescreen", 8}, {"accounts", 8},    {"keychain", 7},     {"voicememos", 5},
               {"photos", 10},     {"reminders", 7}};
  EXPECT_EQ(std::size(cases), typeSheetKeys().size());
  for (const auto& c : cases) {
    for (auto items : {"[]", "null"}) {
      auto t = buildTypeSheets(c.key, items, {});
      ASSERT_TRUE(t) << c.key << " " << items;
      EXPECT_EQ(t->ids.size(), c.columns) << c.key;
      EXPECT_EQ(t->labels.size(), c.columns) << c.key;
      EXPECT_TRUE(t->rows.empty());
      for (const auto& l : t->labels) EXPECT_NE(l.rfind("export_", 0), 0u) << c.key << " label untranslated: " << l;
    }
    EXPECT_FALSE(buildTypeSheets(c.key, "", {})) << c.key;
    EXPECT_FALSE(buildTypeSheets(c.key, "{}", {})) << c.key;
  }
  for (auto key : {"health", "SMS", "images"}) EXPECT_FALSE(buildTypeSheets(key, "[]", {})) << key;
  ASSERT_TRUE(app::SetUiLanguage("zh-CN"));
  EXPECT_EQ(buildTypeSheets("safari", "[]", {})->labels, (std::vector<std::string>{"标题", "网址"}));
}

TEST_F(Sheets, RowsTurnFieldsIntoTexts) {
  struct Case {
    const char *key, *items;
    std::vector<Row> rows;
  } cases[] = {
      {"contacts", R"([{"FirstName":"F"},{"FirstName":"F","LastName":"L","Phone":"+1 555","Phones":[],
          "Addresses":[{"Label":"home","Value":"1 Road\n  Town"}],"HasAvatar":true,"AvatarID":9}])",
       {{"F", "", "", "", "", "", "", "", "", "", ""}, {"L F", "", "", "", "", "+1 555", "", "", "home: 1 Road Town", "", ""}}},
      {"callhistory", R"([{"Address":"1","Originated":1,"Answered":0,"Duration":75,"Date":1},
          {"Address":"2","Originated":0,"Answered":1},{"Address":"3","Originated":0,"Answered":0,"CallType":1}])",
       {{"1", "", "Outgoing", "Other", "1:15", "1970-01-01T00:00:01+00:00"},
        {"2", "", "Incoming", "Other", "0:00", ""},
        {"3", "", "Missed", "Phone", "0:00", ""}}},
      {"whatsapp-calls", R"([{"JID":"4912@s.whatsapp.net","Name":"Bo","Video":true,"Duration":5,"Details":[
          {"Duration":61,"Incoming":true},{"Missed":true,"Video":true},{"Duration":3600}]},
          {"JID":"@odd","Name":"Al","Duration":5,"Video":true}])",
       {{"4912", "Bo", "Incoming", "Voice call", "1:01", ""},
        {"4912", "Bo", "Outgoing", "Video call", "Missed", ""},
        {"4912", "Bo", "Outgoing", "Voice call", "1:00:00", ""},
        {"@odd", "Al", "Outgoing", "Video call", "0:05", ""}}},
      {"homescreen", R"([{"Dock":[{"Name":"Phone","Type":"app","Page":-1,"Row":0,"Column":0}],
          "Pages":[{"Index":2,"Items":[{"Name":"Tools","Type":"folder","Page":2,"Row":0,"Column":3,"Items":[
            {"Name":"Calc","BundleID":"c","Type":"app","Page":2},{"Name":"Short","Type":"shortcut","Page":2}]}]}]}])",
       {{"Dock", "", "", "", "Phone", "", "App", ""},
        {"Home Screen", "2", "1", "4", "Tools", "", "Folder", ""},
        {"Home Screen", "2", "1", "1", "Calc", "c", "App", "Tools"},
        {"Home Screen", "2", "1", "1", "Short", "", "Unknown", "Tools"}}},
      {"voicememos", R"([{"Title":"a","Duration":59.5,"Path":"x.m4a"},{"Title":"b","Duration":59.4,"Path":"y"}])",
       {{"a", "", "1:00", "", "x.m4a"}, {"b", "", "0:59", "", "y"}}},
      {"photos", R"([{"ID":1,"Filename":"IMG.JPG","Directory":"DCIM/100APPLE/","Width":0,"Height":5,"Duration":0,"Size":2048},
          {"ID":2,"Filename":"V.MOV","OriginalName":"trip.mov","Directory":"DCIM","Width":4,"Height":3,"Kind":1,"Duration":-1,"IsLive":true}])",
       {{"IMG.JPG", "DCIM/100APPLE/IMG.JPG", "", "DCIM/100APPLE/", "", "Photo", "", "2.0 KB", "", ""},
        {"trip.mov", "DCIM/V.MOV", "", "DCIM", "", "Video", "4\u00d73", "", "", "Live"}}},
      {"accounts", R"([{"Description":"d","OwningName":"Mail","Active":1,"Visible":0,"Identifier":"x","ID":3}])",
       {{"d", "", "", "", "Mail ()", "Yes", "No", "No"}}},
      {"tcc", R"([{"Service":"kTCCServiceCamera","Client":"com.a","AuthValue":1},
          {"Service":"kTCCServiceNew","Client":"com.b","ClientName":"B","AuthValue":4,"LastModified":1}])",
       {{"Camera", "com.a", "", ""}, {"kTCCServiceNew", "B", "Allowed Once", "1970-01-01 00:00:01"}}},
      {"reminders", R"([{"List":"L","Title":"T","Completed":true,"Priority":1,"Due":1}])",
       {{"L", "T", "", "Completed", "High", "1970-01-01 00:00:01", ""}}},
      {"keychain", R"([{"Class":"genp","Service":"s","Account":"a","Secret":"pw","Label":"l","AccessGroup":"g","Protection":"ak"}])",
       {{"genp", "s", "a", "pw", "l", "g", "ak"}}},
      {"sms", R"([{"Date":1,"Peer":"+1","IsFromMe":true,"Text":"t",
          "Attachments":[{"ID":4,"Filename":"a.jpg","IsImage":true},{"ID":5,"Filename":" b.pdf "}]}])",
       {{"1970-01-01 00:00:01", "+1", "Sent", "t", "Image: a.jpg\nAttachment: b.pdf"}}},
      {"calendar", R"([{"Title":"T","IsUser":true,"Start":1,"Notes":"n"},{"IsUser":false}])",
       {{"Local", "T", "1970-01-01 00:00:01", "", "n"}, {"System", "", "", "", ""}}},
      {"safari-tabs", R"([{"Title":"T","URL":"u","Folder":"f","Hidden":0,"OrderIndex":3}])", {{"T", "u", "f", "No"}}},
      {"installed-apps", R"([{"DisplayName":"A","BundleID":"b","Version":"1","AppType":"User"}])", {{"A", "b", "1", "User"}}},
      {"notes", R"([{"ID":1,"Title":"T","Snippet":"s"},{"ID":2,"Body":"b","Snippet":"s"}])",
       {{"T", "", "s", "", ""}, {"", "", "b", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rowsOf(c.key, c.items), c.rows) << c.key;
}

TEST_F(Sheets, RowsNameTheCopiedMedia) {
  ExportMediaRecord m;
  m.contactImages[9] = "avatars/L F.jpg";
  m.messageAttachments[4] = "media/a.jpg";
  m.voiceMemoPaths = {"", "media/b.m4a"};
  m.photoPaths[1] = "media/IMG.JPG";
  m.motionPaths[1] = "media/IMG.MOV";
  m.noteBodies[1] = "full body";
  m.noteImagePaths[1] = {"media/1.png", "media/2.png"};
  m.noteAttachmentPaths[1] = {"media/x.pdf"};
  EXPECT_EQ(rowsOf("contacts", R"([{"ID":1,"AvatarID":9},{"ID":9}])", m)[0][10], "avatars/L F.jpg");
  EXPECT_EQ(rowsOf("contacts", R"([{"ID":9,"AvatarID":0}])", m)[0][10], "avatars/L F.jpg");
  EXPECT_EQ(rowsOf("sms", R"([{"Attachments":[{"ID":4,"Filename":"a.jpg","IsImage":true}]}])", m)[0][4], "Image: media/a.jpg");
  auto memos = rowsOf("voicememos", R"([{"Path":"a.m4a"},{"Path":"b.m4a"}])", m);
  EXPECT_EQ(memos[0][4], "a.m4a");
  EXPECT_EQ(memos[1][4], "media/b.m4a");
  auto photo = rowsOf("photos", R"([{"ID":1,"Filename":"IMG.JPG","Directory":"DCIM"}])", m)[0];
  EXPECT_EQ(photo[1], "media/IMG.JPG");
  EXPECT_EQ(photo[2], "media/IMG.MOV");
  EXPECT_EQ(rowsOf("notes", R"([{"ID":1,"Body":"short"}])", m)[0], (Row{"", "", "full body", "media/1.png; media/2.png", "media/x.pdf"}));
}

TEST_F(Sheets, VoiceMemoCopiesAreNamedAfterTheirTitles) {
  fs::path rec = readers::voiceMemosDir(tree.path());
  put(rec / "20240101 1.m4a", asBytes("a"));
  put(rec / "noext", asBytes("b"));
  fake.answer = out / "memos.csv";
  auto memos = copyVoiceMemoFiles(tree.path(), out / "memos.csv",
                                  {{.title = "Talk", .path = "20240101 1.m4a"}, {.title = "", .path = "noext"},
                                   {.title = "Gone", .path = "missing.m4a"}, {.title = "Blank", .path = "  "}});
  ASSERT_TRUE(memos) << memos.error().text();
  EXPECT_EQ(*memos, (std::vector<std::string>{"media/Talk.m4a", "media/Recording.m4a", "", ""}));
}

TEST_F(Sheets, PhotoCopiesStayInsideTheMediaFolderAndBringTheirClips) {
  put(media() / "DCIM/100APPLE/IMG_0001.HEIC", asBytes("heic"));
  put(media() / "DCIM/100APPLE/IMG_0001.MOV", asBytes("mov"));
  put(media() / "DCIM/100APPLE/IMG_0002.JPG", asBytes("a"));
  put(fs::path(tree.path()) / "var/mobile/secret.JPG", asBytes("s"));
  put(media() / "DCIM/101APPLE/IMG_0002.JPG", asBytes("b"));
  put(media() / "DCIM/101APPLE/IMG_0002.MOV", asBytes("mov2"));
  using readers::photos::PhotoAsset;
  std::vector<PhotoAsset> list = {
      {.ID = 1, .Filename = "IMG_0001.HEIC", .Directory = "DCIM/100APPLE", .IsLive = true},
      {.ID = 2, .Filename = "IMG_0002.JPG", .OriginalName = " holiday.jpg ", .Directory = "DCIM/100APPLE"},
      {.ID = 3, .Filename = "secret.JPG", .Directory = "DCIM/../.."},
      {.ID = 4, .Filename = "IMG_0002.JPG", .Directory = "DCIM/100APPLE"},
      // A live photo whose name is taken already: its clip follows the picture's new name.
      {.ID = 5, .Filename = "IMG_0002.JPG", .Directory = "DCIM/101APPLE", .IsLive = true},
  };
  auto c = copyPhotoMedia(tree.path(), out / "p.csv", list);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->files, (std::map<int64_t, std::string>{{1, "media/IMG_0001.HEIC"},
                                                       {2, "media/holiday.jpg"},
                                                       {4, "media/IMG_0002.JPG"},
                                                       {5, "media/IMG_0002_1.JPG"}}));
  EXPECT_EQ(c->motions, (std::map<int64_t, std::string>{{1, "media/IMG_0001.MOV"}, {5, "media/IMG_0002_1.MOV"}}));
  EXPECT_FALSE(fs::exists(out / "p/media/secret.JPG"));
  // No items, no folder.
  ASSERT_TRUE(copyPhotoMedia(tree.path(), out / "q.csv", {}));
  EXPECT_FALSE(fs::exists(out / "q"));
}

TEST_F(Sheets, PhotoPicturesPreferThumbnailsAndRefuseEscapesBeforeLooking) {
  Bytes jpeg = sampletree::jpegImage(8, 8, 2);
  fs::path v2 = media() / "PhotoData/Thumbnails/V2";
  put(v2 / "DCIM/100APPLE/A.HEIC/5005.JPG", jpeg);
  put(media() / "DCIM/100APPLE/A.HEIC", asBytes("not shown"));
  put(media() / "DCIM/100APPLE/B.JPG", jpeg);
  put(media() / "DCIM/100APPLE/V.MOV", asBytes("movie"));
  Bytes big = jpeg;
  big.resize(6'000'000);
  put(media() / "DCIM/100APPLE/BIG.JPG", big);
  // Outside the media folder, but its thumbnail path would fold back inside it.
  put(media() / "PhotoData/Thumbnails/x/OUT.JPG/1.JPG", jpeg);
  put(fs::path(tree.path()) / "var/mobile/x/OUT.JPG", jpeg);
  using readers::photos::PhotoAsset;
  std::vector<PhotoAsset> list = {
      {.ID = 1, .Filename = "A.HEIC", .Directory = "DCIM/100APPLE"},
      {.ID = 2, .Filename = "B.JPG", .Directory = "DCIM/100APPLE"},
      {.ID = 3, .Filename = "V.MOV", .Directory = "DCIM/100APPLE", .Kind = 1},
      {.ID = 4, .Filename = "BIG.JPG", .Directory = "DCIM/100APPLE"},
      {.ID = 5, .Filename = "OUT.JPG", .Directory = "../../../x"},
      {.ID = 6, .Filename = "", .Directory = "DCIM/100APPLE"},
  };
  auto pics = photoThumbnailBytes(tree.path(), list);
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[1].Ext, "jpg");
  EXPECT_EQ(pics[1].Data, jpeg);
  EXPECT_EQ(pics[2].FilePath, (media() / "DCIM/100APPLE/B.JPG").string());  // read when the workbook is written
  EXPECT_EQ(pics[2].FileRoot, tree.path()) << "and then only as a file of the tree";
  EXPECT_TRUE(pics[2].Data.empty());
}

// The tree's media folder, or a folder above it, replaced by a link to a folder holding the
// named picture and its thumbnail: the workbook embeds nothing of it and copies nothing of it.
TEST_F(Sheets, APhotosWorkbookWithALinkedMediaFolderEmbedsNothingFromOutside) {
  const Bytes jpeg = sampletree::jpegImage(8, 8, 3);
  for (std::string linked : {"var/mobile/Media", "var/mobile"}) {
    SCOPED_TRACE(linked);
    TempDir t, outside, dest;
    fs::path real = fs::path(outside.path()) / "real";
    fs::path mediaThere = linked == "var/mobile" ? real / "Media" : real;
    put(mediaThere / "DCIM/100APPLE/x.jpg", jpeg);
    put(mediaThere / "PhotoData/Thumbnails/V2/DCIM/100APPLE/x.jpg/1.JPG", jpeg);
    fs::path link = fs::path(t.path()) / linked;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(real, link);
    fake.answer = fs::path(dest.path()) / "photos.xlsx";
    auto e = exportUnbackExcel(t.path(), "photos", R"([{"ID":1,"Filename":"x.jpg","Directory":"DCIM/100APPLE"}])");
    ASSERT_EQ(e.status, 0) << e.error;
    auto wb = workbook(fs::path(dest.path()) / "photos.xlsx");
    ASSERT_TRUE(wb);
    EXPECT_EQ((*wb)["media"].size(), 0u) << (*wb)["media"].dump();
    EXPECT_FALSE(fs::exists(fs::path(dest.path()) / "photos" / "media")) << "nothing copied from outside";
  }
}

TEST_F(Sheets, NotesGetOnePictureColumnPerImageOfTheWidestNote) {
  exporter::XlsxSheet sheet{.Header = {"a", "b", "c", "d", "e"}, .Rows = {{"1"}, {"2"}, {"3"}}};
  std::map<int64_t, std::vector<SavedPicture>> pics = {
      {10, {{"/m/1.png", "png"}, {"", "png"}, {"/m/3.jpg", "jpg"}}},  // the second could not be saved
      {20, {{"/m/4.gif", "gif"}}}};
  addNotePictureColumns(sheet, {10, 30, 20}, pics);
  EXPECT_EQ(sheet.Header, (std::vector<std::string>{"a", "b", "c", "d", "e", "Picture", "Picture 2", "Picture 3"}));
  for (const auto& r : sheet.Rows) EXPECT_EQ(r.size(), 8u);
  std::vector<std::tuple<int64_t, int64_t, std::string>> placed;
  for (const auto& img : sheet.Images) placed.emplace_back(img.Row, img.Col, img.FilePath);
  EXPECT_EQ(placed, (std::vector<std::tuple<int64_t, int64_t, std::string>>{{2, 5, "/m/1.png"}, {2, 7, "/m/3.jpg"}, {4, 5, "/m/4.gif"}}));
  EXPECT_EQ(sheet.RowHeights, (std::map<int64_t, double>{{2, 84}, {4, 84}}));
  // Without pictures nothing changes.
  exporter::XlsxSheet plain{.Header = {"a"}, .Rows = {{"1"}}};
  addNotePictureColumns(plain, {1}, {});
  EXPECT_EQ(plain.Header.size(), 1u);
  EXPECT_EQ(plain.Rows[0].size(), 1u);
}

// A messages database with attachment rows, and their files in the tree.
void smsTree(const fs::path& root, const std::vector<std::tuple<int, std::string, std::string>>& rows) {
  fs::path db = root / "var/mobile/Library/SMS/sms.db";
  fs::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  std::string sql = "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, filename TEXT, mime_type TEXT);";
  for (const auto& [id, path, type] : rows)
    sql += "INSERT INTO attachment VALUES (" + std::to_string(id) + ", '" + path + "', '" + type + "');";
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

TEST_F(Sheets, MessageRowsGetTheirFirstReadablePicture) {
  smsTree(tree.path(), {{1, "~/Library/SMS/Attachments/aa/one.jpg", "image/jpeg"},
                        {2, "~/Library/SMS/Attachments/aa/two.jpg", "image/jpeg"},
                        {3, "~/Library/SMS/Attachments/aa/gone.jpg", "image/jpeg"}});
  fs::path att = fs::path(tree.path()) / "var/mobile/Library/SMS/Attachments/aa";
  put(att / "one.jpg", sampletree::jpegImage(8, 8, 1));
  put(att / "two.jpg", sampletree::jpegImage(8, 8, 2));
  std::string items = R"([{"ID":1,"Sender":"me","Text":"two",
      "Attachments":[{"ID":1,"Filename":"one.jpg","IsImage":true},{"ID":2,"Filename":"two.jpg","IsImage":true}]},
    {"ID":2,"Text":"missing","Attachments":[{"ID":3,"Filename":"gone.jpg","IsImage":true}]}])";
  fake.answer = out / "sms.xlsx";
  auto e = exportUnbackExcel(tree.path(), "sms", items);
  ASSERT_EQ(e.status, 0) << e.error;
  auto wb = workbook(out / "sms.xlsx");
  if (!wb) return;
  const Json& rows = (*wb)["sheets"][0]["rows"];
  EXPECT_EQ((*wb)["sheets"][0]["name"], "sms");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), 7u);
  EXPECT_EQ(rows[1][3], "Image: media/one.jpg\nImage: media/two.jpg");
  EXPECT_EQ(rows[2][3], "Image: gone.jpg");
  EXPECT_EQ((*wb)["media"].size(), 1u);
  EXPECT_EQ((*wb)["drawings"]["xl/drawings/drawing1.xml"], Json::parse(R"([[4,1,"rId1"]])"));
}

TEST_F(Sheets, EmptySelectionStillWritesTheHeaderAndCapitalsGoToTheTypeTable) {
  fake.answer = out / "a.xlsx";
  ASSERT_EQ(exportUnbackExcel(tree.path(), "contacts", "[]").status, 0);
  if (auto wb = workbook(out / "a.xlsx")) {
    ASSERT_EQ((*wb)["sheets"][0]["rows"].size(), 1u);
    EXPECT_EQ((*wb)["sheets"][0]["rows"][0].size(), 12u);
  }
  // "SMS" is no key of the type tables: the dialog opens, then the table fails.
  fake.answer = out / "b.xlsx";
  int before = fake.asked;
  auto e = exportUnbackExcel(tree.path(), "SMS", "[]");
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(fake.asked, before + 1);
  EXPECT_FALSE(fs::exists(out / "b.xlsx"));
  // Items that do not decode fail before the dialog.
  before = fake.asked;
  EXPECT_EQ(exportUnbackExcel(tree.path(), "photos", "[1]").status, 1);
  EXPECT_EQ(fake.asked, before);
}

TEST_F(Sheets, ACancelledWorkbookCopiesNothing) {
  put(media() / "DCIM/100APPLE/B.JPG", sampletree::jpegImage(8, 8, 2));
  fake.answer = std::nullopt;
  auto e = exportUnbackExcel(tree.path(), "photos", R"([{"ID":2,"Filename":"B.JPG","Directory":"DCIM/100APPLE"}])");
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(e.data.is_null());
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// The sample phone: every type read through the dispatch and written as a workbook and a CSV,
// read back by openpyxl and Python's csv with the same rows, pictures where the type has them.
// No column is named twice, and every column holds a text or a picture in some row, but for the
// named ones the data leaves empty.
void headersNameFilledColumns(const Json& wb, const std::set<std::string>& emptyInData = {}) {
  const Json& rows = wb["sheets"][0]["rows"];
  std::vector<std::string> header = rows[0].get<std::vector<std::string>>();
  std::set<int64_t> pictured;
  for (const auto& [name, anchors] : wb["drawings"].items())
    for (const auto& a : anchors) pictured.insert(a[0].get<int64_t>());
  for (size_t col = 0; col < header.size(); col++) {
    EXPECT_EQ(std::count(header.begin(), header.end(), header[col]), 1) << header[col];
    bool filled = pictured.count(int64_t(col)) > 0;
    for (size_t r = 1; r < rows.size() && !filled; r++)
      filled = col < rows[r].size() && !(rows[r][col].is_string() && rows[r][col].get<std::string>().empty());
    EXPECT_TRUE(filled || emptyInData.count(header[col])) << "column " << col << " (" << header[col] << ") is empty on every row";
  }
}

TEST_F(Sheets, SamplePhoneTypesRoundTripThroughIndependentReaders) {
  ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), tree.path()));
  BackupDataDispatch d;
  struct Case {
    const char* key;
    size_t excelColumns;  // 0: as the type table
    bool pictures;
  } cases[] = {{"sms", 7, true},        {"contacts", 12, true}, {"photos", 11, true},   {"notes", 0, true},
               {"safari", 0, false},    {"safari-history", 0, false}, {"safari-tabs", 0, false}, {"calendar", 0, false},
               {"callhistory", 0, false}, {"reminders", 0, false}, {"voicememos", 5, false}, {"tcc", 0, false},
               {"installed-apps", 0, false}, {"homescreen", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto read = d.ReadUnbackData(tree.path(), c.key);
    ASSERT_EQ(read.status, 0) << read.error;
    Json items = read.data.is_array() ? read.data : Json::array({read.data});
    ASSERT_FALSE(items.empty());
    std::string text = items.dump();
    auto table = buildTypeSheets(c.key, text, {});
    ASSERT_TRUE(table);
    fs::path x = out / (std::string(c.key) + ".xlsx");
    fake.answer = x.string();
    auto e = d.ExportUnbackData(tree.path(), c.key, "excel", text);
    ASSERT_EQ(e.status, 0) << e.error;
    auto wb = workbook(e.data.get<std::string>());
    if (!wb) return;  // no Debian Python here
    const Json& rows = (*wb)["sheets"][0]["rows"];
    EXPECT_EQ((*wb)["sheets"][0]["name"], c.key);
    ASSERT_EQ(rows.size(), table->rows.size() + 1);
    if (c.excelColumns) EXPECT_EQ(rows[0].size(), c.excelColumns);
    else EXPECT_EQ(rows[0].get<std::vector<std::string>>().at(0), table->labels.at(0));
    EXPECT_EQ(!(*wb)["media"].empty(), c.pictures);
    // The sample's contacts name no department.
    if (c.key == std::string_view("contacts")) headersNameFilledColumns(*wb, {"Department"});
    if (c.key == std::string_view("notes")) headersNameFilledColumns(*wb);
    fs::path csv = out / (std::string(c.key) + ".csv");
    fake.answer = csv.string();
    auto ce = d.ExportUnbackData(tree.path(), c.key, "csv", text);
    ASSERT_EQ(ce.status, 0) << ce.error;
    auto back = exporter::testing::readIndependently("csv", ce.data.get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), table->rows.size() + 1);
    EXPECT_EQ((*back)[0], table->labels);
  }
}

}  // namespace
}  // namespace tovrax::dispatch
