// Routing of reads and exports by data type and format, the table pipeline through a fake save
// dialog, and the finishing step that moves an export into the media folder it filled.
#include "dispatch/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/dialogs.h"
#include "tests/dispatch/fake_dialogs.h"
#include "export/independent.h"
#include "tables/tables.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::dispatch {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

using testing::FakeDialogs;

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(writeFileAtomic(p, b));
}

class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll(tables::defaultResourceDir())); }
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    exporter::setExportDialogs(&fake);
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  // A photo file of the tree and the page's record of it.
  std::string photo(const std::string& name) {
    put(fs::path(tree.path()) / "var/mobile/Media/DCIM/100APPLE" / name, sampletree::jpegImage(8, 8, 1));
    return R"([{"ID":1,"Filename":")" + name + R"(","Directory":"DCIM/100APPLE","Kind":0}])";
  }
  app::ResultEnvelope exportAs(const std::string& key, const std::string& format, const std::string& items) {
    return d.ExportUnbackData(tree.path(), key, format, items);
  }
  FakeDialogs fake;
  TempDir tree, out;
  BackupDataDispatch d;
};

TEST_F(DispatchTest, KeyAndFormatChooseTheCallee) {
  using R = ExportRoute;
  struct Case {
    const char *key, *format;
    R route;
  } cases[] = {
      {"contacts", "ics", R::unsupported},      {"homescreen", "images", R::unsupported},
      {"contacts", "vcf", R::contactsVCard},    {"calendar", "vcf", R::unsupported},
      {"calendar", "ics", R::calendarICS},      {"reminders", "ics", R::remindersICS},
      {"sms", "html", R::smsHTML},              {"notes", "html", R::notesHTML},
      {"photos", "html", R::unsupported},       {"photos", "files", R::photosFolder},
      {"voicememos", "files", R::voiceMemosFolder}, {"contacts", "files", R::unsupported},
      {"health", "excel", R::healthExcel},      {"health", "json", R::healthTable},
      {"health", "csv", R::healthTable},        {"sms", "excel", R::excel},
      {"SMS", "excel", R::excel},               {"keychain", "excel", R::excel},
      {"no-such-type", "excel", R::excel},      {"safari", "csv", R::table},
      {"keychain", "sql", R::table},            {"sms", "CSV", R::unsupported},
      {"sms", " csv", R::unsupported},          {"whatsapp-messages", "html", R::whatsAppMessages},
      {"wechat-messages", "json", R::weChatMessages}, {"wechat-contacts", "excel", R::weChatContacts},
  };
  for (const auto& c : cases) EXPECT_EQ(exportRouteOf(c.key, c.format), c.route) << c.key << " " << c.format;
}

TEST_F(DispatchTest, UnsupportedCombinationsFailWithoutADialog) {
  for (auto [key, format] : {std::pair{"contacts", "ics"}, {"homescreen", "images"}, {"photos", "zip"}}) {
    auto e = exportAs(key, format, "[]");
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.data, "Exporting this data type is not supported.");
    EXPECT_EQ(e.error, "Exporting this data type is not supported.");
  }
  EXPECT_EQ(fake.asked, 0);
}

TEST_F(DispatchTest, ReadKeysAreExact) {
  for (auto key : {"SMS", "keychain", "sms ", "whatsapp-calls"}) {
    auto e = d.ReadUnbackData(tree.path(), key);
    EXPECT_EQ(e.status, 1) << key;
    EXPECT_EQ(e.data, "Reading this data type is not supported.");
    EXPECT_EQ(e.error, e.data.get<std::string>());
  }
  // A tree without the databases reads as empty lists.
  for (auto key : {"sms", "contacts", "photos", "safari", "calendar", "callhistory", "tcc", "voicememos", "reminders"}) {
    auto e = d.ReadUnbackData(tree.path(), key);
    EXPECT_EQ(e.status, 0) << key << e.error;
    EXPECT_EQ(e.data, Json::array()) << key;
  }
  // The accounts are read by the backup service; without one the route answers the method's absence.
  EXPECT_EQ(d.ReadUnbackData(tree.path(), "accounts").error,
            "BackupService.ReadUnbackAccounts is not available in this build");
}

TEST_F(DispatchTest, ItemsThatAreNotJSONFailWhereTheyAreDecoded) {
  // Decoded here: the error comes at once.
  auto files = exportAs("photos", "files", "not json");
  EXPECT_EQ(files.status, 1);
  EXPECT_EQ(fake.asked, 0);
  for (auto key : {"whatsapp-messages", "wechat-messages", "wechat-contacts"}) {
    auto e = exportAs(key, "json", "{");
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.error.find("json"), std::string::npos) << e.error;
  }
  EXPECT_EQ(fake.asked, 0);
  // A table export opens the dialog first; media collection (photos) or the table (safari) fails.
  fake.answer = out / "x.csv";
  for (auto key : {"photos", "safari"}) {
    int before = fake.asked;
    auto e = exportAs(key, "csv", "not json");
    EXPECT_EQ(e.status, 1) << key;
    EXPECT_EQ(fake.asked, before + 1);
  }
  EXPECT_FALSE(fs::exists(out / "x.csv"));
}

TEST_F(DispatchTest, ChatRoutesReachTheirMethods) {
  // The chat routes reach their methods: an account id of the wrong form is refused there.
  auto e = exportAs("wechat-messages", "json", R"({"Account":"a","ChatUser":"b"})");
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.data, app::Localize("wechat_account_invalid"));
  // A tree without WhatsApp answers the empty success.
  auto w = exportAs("whatsapp-messages", "json", R"({"ChatJID":"1@s.whatsapp.net"})");
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.data.is_null());
}

TEST_F(DispatchTest, CancelledDialogAnswersNullAndLeavesNothing) {
  std::string items = photo("IMG_0001.JPG");
  fake.answer = std::nullopt;
  for (auto format : {"csv", "excel"}) {
    auto e = exportAs("photos", format, items);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.data.is_null());
    EXPECT_EQ(e.error, "");
  }
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(DispatchTest, ExportWithoutMediaStaysWhereChosen) {
  fake.answer = out / "bookmarks.csv";
  auto e = exportAs("safari", "csv", R"([{"Title":"Site","URL":"https://example.org/"}])");
  ASSERT_EQ(e.status, 0) << e.error;
  EXPECT_EQ(e.data, out / "bookmarks.csv");
  EXPECT_FALSE(fs::exists(out / "bookmarks"));
  auto rows = exporter::testing::readIndependently("csv", out / "bookmarks.csv");
  if (rows) EXPECT_EQ(*rows, Json::parse(R"([["Title","URL"],["Site","https://example.org/"]])"));
}

TEST_F(DispatchTest, ExportWithMediaEndsInsideItsFolder) {
  std::string items = photo("IMG_0001.JPG");
  fake.answer = out / "photos.csv";
  auto e = exportAs("photos", "csv", items);
  ASSERT_EQ(e.status, 0) << e.error;
  EXPECT_EQ(e.data, out / "photos/photos.csv");
  EXPECT_FALSE(fs::exists(out / "photos.csv"));
  EXPECT_TRUE(fs::is_regular_file(out / "photos/media/IMG_0001.JPG"));
  auto rows = exporter::testing::readIndependently("csv", out / "photos/photos.csv");
  if (rows) {
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1][1], "media/IMG_0001.JPG");  // relative to the file, once moved
  }
}

TEST_F(DispatchTest, MediaLessExportBesideAUsersFolderOfItsNameStaysPut) {
  put(out / "contacts/mine.txt", asBytes("the user's own"));
  fake.answer = out / "contacts.csv";
  auto e = exportAs("contacts", "csv", R"([{"ID":1,"FirstName":"Ann"}])");
  ASSERT_EQ(e.status, 0) << e.error;
  EXPECT_EQ(e.data, out / "contacts.csv");
  EXPECT_TRUE(fs::is_regular_file(out / "contacts.csv"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "contacts"), fs::directory_iterator()), 1);
}

TEST_F(DispatchTest, ExportWithMediaIntoAnOccupiedFolderTakesAFreeName) {
  std::string items = photo("IMG_0001.JPG");
  put(out / "notes/notes.csv", asBytes("older"));
  fake.answer = out / "notes.csv";
  auto e = exportAs("photos", "csv", items);
  ASSERT_EQ(e.status, 0) << e.error;
  EXPECT_EQ(e.data, out / "notes/notes_1.csv");
  EXPECT_EQ(*readTextFile(out / "notes/notes.csv", 100), "older");
}

TEST_F(DispatchTest, FinishingLeavesWhatIsNoWrittenFile) {
  TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "a/a");
  app::ResultEnvelope folder = app::success(dir / "a");
  EXPECT_EQ(finishExport(folder, true).data, dir / "a");  // a folder is no export file
  Json counts = {{"Copied", 1}, {"Total", 1}, {"DestDir", "/x"}, {"Error", ""}};
  EXPECT_EQ(finishExport(app::success(counts), true).data, counts);
  EXPECT_TRUE(finishExport(app::success(), true).data.is_null());
  EXPECT_EQ(finishExport(app::success(dir / "missing.csv"), true).data, dir / "missing.csv");
  app::ResultEnvelope failed = app::translateErrorText("boom");
  EXPECT_EQ(finishExport(failed, true).status, 1);
  // A file without a folder of its name stays; the move helper agrees.
  put(dir / "b.csv", asBytes("x"));
  EXPECT_EQ(finishExport(app::success(dir / "b.csv"), true).data, dir / "b.csv");
  EXPECT_EQ(moveExportIntoMediaFolder("  ").first, "  ");
}

TEST_F(DispatchTest, KeychainFilesAreForTheUserAlone) {
  const std::string items = R"([{"Class":"genp","Service":"mail","Account":"ann","Secret":"hunter2"}])";
  for (auto format : {"csv", "txt", "json", "sql", "excel"}) {
    std::string path = out / (std::string("keys.") + (format == std::string("excel") ? "xlsx" : format));
    fake.answer = path;
    auto e = exportAs("keychain", format, items);
    ASSERT_EQ(e.status, 0) << format << e.error;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << format;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << format;
  }
  // An items text the table cannot read gives an error that quotes none of it.
  fake.answer = out / "bad.csv";
  auto bad = exportAs("keychain", "csv", R"([{"Secret":"hunter2"} oops)");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.error.find("hunter2"), std::string::npos) << bad.error;
  EXPECT_EQ(bad.error.find("oops"), std::string::npos) << bad.error;
}

TEST_F(DispatchTest, BulkExportKeysAreFixed) {
  fake.answer = std::nullopt;
  for (auto key : {"contacts", "calendar", "reminders", "photos", "voicememos"}) {
    auto e = d.MigrateExportUnback(tree.path(), key);
    EXPECT_EQ(e.status, 0) << key << e.error;
  }
  auto e = d.MigrateExportUnback(tree.path(), "sms");
  EXPECT_EQ(e.data, "Exporting this data type is not supported.");
}

TEST_F(DispatchTest, JsonAndSqlTablesLoadInIndependentReaders) {
  fake.answer = out / "tabs.sql";
  auto sql = exportAs("safari-tabs", "sql", R"([{"Title":"It's","URL":"u","Folder":"f","Hidden":1}])");
  ASSERT_EQ(sql.status, 0) << sql.error;
  if (auto db = exporter::testing::readIndependently("sql", out / "tabs.sql")) {
    const Json& t = (*db)["tovrax_safari_tabs"];
    EXPECT_EQ(t["columns"], Json::parse(R"(["title","url","group","hidden"])"));
    EXPECT_EQ(t["rows"], Json::parse(R"([["It's","u","f","Yes"]])"));
  }
  fake.answer = out / "tabs.json";
  ASSERT_EQ(exportAs("safari-tabs", "json", R"([{"Title":"<b>","URL":"u"}])").status, 0);
  if (auto doc = exporter::testing::readIndependently("json", out / "tabs.json")) {
    EXPECT_EQ((*doc)["rows"][0]["title"], "<b>");
    EXPECT_EQ((*doc)["rows"][0]["hidden"], "No");
  }
}

}  // namespace
}  // namespace tovrax::dispatch
