// The system-data readers against the sample phone's tree and small databases built here, the
// vCard and iCalendar files read back by Debian's own libraries, and the recording copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "app/catalogue.h"
#include "base/files.h"
#include "base/json.h"
#include "db/sqlite.h"
#include "export/dialogs.h"
#include "fakes/device/temp_dir.h"
#include "plist/python_peer.h"
#include "readers/calendar.h"
#include "readers/contacts.h"
#include "readers/service.h"
#include "readers/system.h"
#include "readers/voicememos.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::readers {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

// Builds a database from a script, creating the folders above it. An ASSERT in a helper returns
// from the helper alone, so after a failure here the calling test still goes on to its queries.
void makeDB(const fs::path& path, std::string_view sql) {
  fs::create_directories(path.parent_path());
  auto d = db::Database::open(path);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->exec(sql)) << sql;
}

// Has a Python script parse an exported file and returns what it saw as JSON, so the writers are
// not judged by their own code. Without the interpreter the result is nullopt and no failure is
// recorded, which lets the caller skip; a reader that exits with an error is recorded as a failure
// first.
std::optional<Json> readBack(const std::string& kind, const fs::path& file) {
  const char* py = "/usr/bin/python3";
  if (::access(py, X_OK) != 0) return std::nullopt;
  // Without the variable the script is looked for relative to the working directory.
  const char* src = std::getenv("TOVRAX_SOURCE_DIR");
  fs::path script = fs::path(src ? src : ".") / "tests/readers/independent_readers.py";
  fs::path out = file;
  // += appends to the whole name, giving contacts.vcf.json. The exported file keeps its own name
  // and the result lands beside it.
  out += ".json";
  int rc = plist::python_peer::runPython(py, {script.string(), kind, file.string(), out.string()});
  EXPECT_EQ(rc, 0) << kind << " reader failed on " << file;
  if (rc != 0) return std::nullopt;
  auto text = readTextFile(out, size_t{16} << 20);
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  return j ? std::optional<Json>(*j) : std::nullopt;
}

// Stands in for the user's file dialogs. Both questions get the same prepared answer, and the
// options asked with are kept so a test can check the title and the filters.
class FakeDialogs : public exporter::ExportDialogs {
 public:
  // No value means the user cancelled.
  std::optional<std::string> answer;
  platform::DialogOptions last;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions& o) override {
    last = o;
    return answer;
  }
  Result<std::optional<std::string>> chooseFolder(const platform::DialogOptions& o) override {
    last = o;
    return answer;
  }
};

// The sample phone's tree, written once for the suite.
class SampleTree : public ::testing::Test {
 protected:
  // The tree is shared by the tests of this suite, so a test that adds something to it has to
  // remove it again, as the copy test does with its "bare" recording.
  static void SetUpTestSuite() {
    dir = new TempDir;
    root = fs::path(dir->path()) / "tree";
    ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), root));
  }
  static void TearDownTestSuite() { delete dir; }
  // Language and dialogs are process-wide settings. Setting the language for each test undoes the
  // switch to Chinese that the contacts test leaves behind.
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    exporter::setExportDialogs(&dialogs);
  }
  // The dialogs object is a member of the fixture and dies with it, so the global pointer must be
  // cleared before that. The provider is reset too, or names from one test would appear in the
  // next.
  void TearDown() override {
    exporter::setExportDialogs(nullptr);
    setInstalledAppNamesProvider(nullptr);
  }
  static inline TempDir* dir = nullptr;
  static inline fs::path root;
  FakeDialogs dialogs;
  TempDir out;
};

TEST_F(SampleTree, PermissionsTakeAppNamesFromTheProviderAndStayWithoutOne) {
  auto grants = queryPermissions(root).value();
  ASSERT_EQ(grants.size(), 4u);
  for (const auto& g : grants) EXPECT_EQ(g.clientName, "") << g.client;  // no device, no names
  EXPECT_EQ(grants[0].service, "kTCCServiceCamera");
  EXPECT_EQ(grants[0].authValue, 2);
  EXPECT_EQ(grants[0].lastModified, 1767200000);

  setInstalledAppNamesProvider([] { return std::map<std::string, std::string>{{"com.example.fieldnotes", "FieldNotes"}}; });
  // The same tree is queried again and now has a name, so the provider is asked at query time. A
  // client that the provider does not list keeps its row with an empty name.
  grants = queryPermissions(root).value();
  std::map<std::string, std::string> names;
  for (const auto& g : grants) names[g.client] = g.clientName;
  EXPECT_EQ(names["com.example.fieldnotes"], "FieldNotes");
  EXPECT_EQ(names["com.example.unlisted"], "");
}

TEST_F(SampleTree, CallsKeepRowsWithoutANameAndConvertTimesAndAddresses) {
  auto calls = queryCallHistory(root).value();
  ASSERT_EQ(calls.size(), 4u);  // newest first
  EXPECT_EQ(calls[0].id, 4);
  EXPECT_EQ(calls[0].address, "+15551234567");  // trailing NUL dropped
  EXPECT_EQ(calls[0].duration, 3605);
  // The stored 59.9 seconds are cut, not rounded.
  EXPECT_EQ(calls[1].duration, 59);  // 59.9
  EXPECT_EQ(calls[1].callType, 8);
  EXPECT_EQ(calls[2].name, "");  // an unknown number: NULL name, row kept
  EXPECT_EQ(calls[2].answered, 0);
  // 978307200 is 2001-01-01 00:00 UTC in Unix seconds, the zero point of the stored dates. Here
  // 788950000.5 becomes 788950000 and the sum is 1767257200.
  EXPECT_EQ(calls[3].date, 788950000 + 978307200);  // .5 truncated
  EXPECT_EQ(calls[3].originated, 1);
}

TEST_F(SampleTree, BrowserBookmarksHistoryAndTabs) {
  auto marks = querySafariBookmarks(root).value();
  ASSERT_EQ(marks.size(), 3u);  // the repeated pair once; the same title with another address stays
  EXPECT_EQ(marks[0].id, 2);
  EXPECT_EQ(marks[1].title, "Harbour news");
  EXPECT_EQ(marks[2].url, "https://tides.example.net/");

  auto history = querySafariHistory(root).value();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].title, "");  // a visit without a title is kept
  EXPECT_EQ(history[2].visitTime, 788940000 + 978307200);

  auto tabs = querySafariTabs(root).value();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].folder, "Trip");
  // A hidden tab is listed with its flag set, not left out.
  EXPECT_EQ(tabs[1].hidden, 1);
  EXPECT_EQ(tabs[1].orderIndex, 1);
}

TEST_F(SampleTree, ContactsMergeLinkedCardsAndFormatTheirValues) {
  auto contacts = queryBackupContacts(root).value();
  // The address book holds six cards; two of them share a link, which leaves five people.
  // ContactsWithLinkZeroAreNeverMerged gets all six from the same script once that link is
  // cleared.
  ASSERT_EQ(contacts.size(), 5u);  // cards 1 and 2 are one person
  const auto& ada = contacts[0];
  EXPECT_EQ(ada.firstName, "Ada");  // the first card's names stay
  EXPECT_EQ(ada.lastName, "Lovelace");
  EXPECT_EQ(ada.organization, "Analytical Engines, Ltd");  // from the second card
  EXPECT_EQ(ada.note, "Met at the harbour, by the ferry;\nbring the notes");
  EXPECT_EQ(ada.phone, "+1 555 123 4567");
  // Values of linked cards are joined in card order with repeats removed, while single fields such
  // as the names keep the first card's value and are filled from the second where the first has
  // none.
  ASSERT_EQ(ada.phones.size(), 2u);  // the shared number once
  EXPECT_EQ(ada.phones[0], (ContactValue{"Mobile", "+1 555 123 4567"}));
  EXPECT_EQ(ada.phones[1], (ContactValue{"Work", "+44 20 7946 0000"}));
  EXPECT_EQ(ada.emails.size(), 2u);
  ASSERT_EQ(ada.addresses.size(), 1u);
  EXPECT_EQ(ada.addresses[0].value, "United Kingdom\nLondon\n12 Harbour Road Unit 3\nNW1 6XE");  // no country code
  EXPECT_TRUE(ada.hasAvatar);
  // The picture belongs to the second card, so avatarID, and not the contact's own id, is the key
  // for looking it up.
  EXPECT_EQ(ada.avatarID, 2);
  EXPECT_EQ(ada.department, "");  // not merged

  const auto& grace = contacts[1];
  EXPECT_EQ(grace.phones[0].label, "Boat");  // not a known token: as stored
  EXPECT_EQ(grace.urls[0].label, "Home Page");
  EXPECT_EQ(contacts[2].phones[0].label, "Main");
  EXPECT_EQ(contacts[3].id, 5);  // no names at all: kept
  EXPECT_EQ(contacts[3].phone, "+1 555 010 9999");
  EXPECT_EQ(contacts[3].phones[0].label, "");

  // Labels are translated while the query runs, so the same stored token reads differently after a
  // change of language and results already fetched keep their old text.
  ASSERT_TRUE(app::SetUiLanguage("zh-CN"));
  EXPECT_EQ(queryBackupContacts(root).value()[0].phones[0].label, "手机");
}

TEST_F(SampleTree, AvatarAnswersADataURLOrNothing) {
  auto env = readContactAvatar(root, 2);
  ASSERT_EQ(env.status, 0);
  std::string url = env.data.get<std::string>();
  // iVBORw0KGgo is the base64 form of the PNG signature, so this checks the picture's own bytes
  // and not just the declared type.
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo")) << url.substr(0, 40);
  // Card 1 was merged with card 2 but has no picture of its own. The lookup goes by the given id
  // and does not follow links, and a miss is an empty string with no error.
  EXPECT_EQ(readContactAvatar(root, 1).data, "");
  EXPECT_EQ(readContactAvatar(out.path(), 2).data, "");  // no picture database
}

TEST_F(SampleTree, VCardOfAllContactsReadsBackWithVobject) {
  fs::path file = fs::path(out.path()) / "contacts.vcf";
  dialogs.answer = file.string();
  // An empty JSON list selects all contacts: five cards are read back below.
  auto env = exportContactsVCard(root, "[]");
  ASSERT_EQ(env.status, 0) << env.dump();
  EXPECT_EQ(env.data, file.string());
  EXPECT_EQ(dialogs.last.filters[0].pattern, "*.vcf");
  std::string text = readTextFile(file, 1 << 20).value();
  // The comma belongs to the surname. It has to be escaped because a bare comma separates values
  // within a part of N; further down the name reads back as "Hopper, Jr.".
  EXPECT_NE(text.find("N:Hopper\\, Jr.;Grace;;;\r\n"), std::string::npos);
  EXPECT_NE(text.find("ORG:Harbour Office;\r\n"), std::string::npos);
  EXPECT_NE(text.find("N:;;;;\r\nFN:\r\n"), std::string::npos);  // the card without names

  // The text checks above come before this point so that they run even where the Python reader is
  // missing.
  auto cards = readBack("vcard", file);
  if (!cards) GTEST_SKIP() << "Debian's python3 is not installed";
  ASSERT_EQ(cards->size(), 5u);
  const Json& ada = (*cards)[0];
  EXPECT_EQ(ada["fn"], "Ada Lovelace");
  EXPECT_EQ(ada["tel"], Json::parse(R"(["+1 555 123 4567","+44 20 7946 0000"])"));
  EXPECT_EQ(ada["email"][1], "ada@engines.example.com");
  EXPECT_EQ(ada["note"], "Met at the harbour, by the ferry;\nbring the notes");
  // The photo that came back is compared with the bytes stored under key 2, which proves that
  // encoding and line folding lost nothing.
  auto stored = readContactImage(root, {2});
  EXPECT_EQ(ada["photo"], base64Encode(stored.at(2)));
  EXPECT_EQ((*cards)[1]["n"], Json::parse(R"(["Hopper, Jr.","Grace"])"));
  EXPECT_EQ((*cards)[4]["fn"], "美玲 王");
}

TEST_F(SampleTree, CalendarAndRemindersIcsReadBackWithIcalendar) {
  auto events = queryCalendarEvents(root).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].isUser);
  EXPECT_FALSE(events[1].isUser);
  EXPECT_EQ(events[2].title, "");  // NULL title kept

  auto reminders = findReminderStores(root).value();
  ASSERT_EQ(reminders.size(), 4u);  // the deleted one is not read
  EXPECT_EQ(reminders[0].list, "Boat, dock & sails");  // the store that sorts first
  EXPECT_TRUE(reminders[0].flagged);
  EXPECT_EQ(reminders[1].completedAt, 788950000 + 978307200);
  EXPECT_EQ(reminders[1].due, 0);
  EXPECT_EQ(reminders[2].title, "");
  // Ids are unique only within one store. Anything that identifies a reminder across stores needs
  // more than the id, which is why the UIDs are checked below.
  EXPECT_EQ(reminders[3].id, 1);  // the second store's ids start again
  EXPECT_EQ(reminders[3].list, "家庭");

  fs::path cal = fs::path(out.path()) / "calendar.ics", rem = fs::path(out.path()) / "reminders.ics";
  // The fake gives one answer to each dialog, so the path has to be set anew before each export or
  // the second file would replace the first.
  dialogs.answer = cal.string();
  // An empty selection, or one of blanks as in the reminders call below, exports everything: 3
  // events and 4 reminders are read back.
  ASSERT_EQ(exportCalendarICS(root, "").status, 0);
  EXPECT_EQ(dialogs.last.title, "Export calendar (iCalendar)");
  dialogs.answer = rem.string();
  ASSERT_EQ(exportRemindersICS(root, "  ").status, 0);

  auto ev = readBack("ics", cal);
  if (!ev) GTEST_SKIP() << "Debian's python3 is not installed";
  ASSERT_EQ(ev->size(), 3u);
  EXPECT_EQ((*ev)[0]["summary"], "Harbour tour, with Ada; bring tickets");
  EXPECT_EQ((*ev)[0]["description"], "Meet at pier 3\nBring a coat");
  EXPECT_EQ((*ev)[0]["dtstart"][0], "2026-01-02T10:00:00+00:00");
  EXPECT_EQ((*ev)[0]["dtstart"][1], "UTC");
  auto todos = readBack("ics", rem);
  ASSERT_TRUE(todos);
  ASSERT_EQ(todos->size(), 4u);
  std::set<std::string> uids;
  for (const auto& t : *todos) uids.insert(t["uid"].get<std::string>());
  // Equal UIDs would collapse in the set and leave fewer than four; a calendar program would
  // likewise take them for one entry.
  EXPECT_EQ(uids.size(), 4u);  // reminders 1 of both stores stay apart
  EXPECT_EQ((*todos)[0]["summary"], "Check the mooring; ropes, fenders");
  EXPECT_EQ((*todos)[0]["list"], "Boat, dock & sails");
  EXPECT_EQ((*todos)[0]["priority"], "1");
  EXPECT_EQ((*todos)[1]["status"], "COMPLETED");
  EXPECT_EQ((*todos)[3]["status"], "NEEDS-ACTION");
}

TEST_F(SampleTree, VoiceMemosListAudioAndTheCopySummary) {
  auto memos = queryVoiceMemos(root).value();
  ASSERT_EQ(memos.size(), 3u);
  EXPECT_EQ(memos[0].title, "Gulls at the pier");
  EXPECT_EQ(memos[0].folder, "Harbour");
  EXPECT_EQ(memos[1].title, "Morning walk");  // no stored title: the file name
  EXPECT_EQ(memos[2].date, 0);
  EXPECT_EQ(memos[2].folder, "");

  std::string wav = readVoiceMemoAudio(root, "/elsewhere/" + memos[0].path).value();  // only the name counts
  // UklGR is how the letters RIFF begin in base64, so the sound file's own header is checked along
  // with the type.
  EXPECT_TRUE(wav.starts_with("data:audio/wav;base64,UklGR")) << wav.substr(0, 30);
  EXPECT_TRUE(readVoiceMemoAudio(root, "Morning walk.m4a").value().starts_with("data:audio/mp4;base64,"));
  EXPECT_EQ(readVoiceMemoAudio(root, "  ").value(), "");
  EXPECT_EQ(readVoiceMemoAudio(root, "missing.m4a").value(), "");
  // In each of these the last component is "." or "..", which names a folder and not a recording.
  // The answer is empty, as for a missing file, and not an error.
  for (const char* p : {".", "..", "x/..", "Recordings/."}) EXPECT_EQ(readVoiceMemoAudio(root, p).value(), "") << p;
}

TEST_F(SampleTree, CopyNamesClashesFallbacksAndFailures) {
  fs::path dest = out.path();
  dialogs.answer = dest.string();
  // Fills id, folder and the two numbers with blanks, as the copy is driven by title and path
  // here.
  auto memo = [](std::string title, std::string path) { return VoiceMemo{0, std::move(title), "", 0, 0, std::move(path)}; };
  // A recording without an extension in the tree.
  fs::copy_file(voiceMemosDir(root) / "Morning walk.m4a", voiceMemosDir(root) / "bare");
  std::vector<VoiceMemo> list{memo("Walk", "Morning walk.m4a"), memo("Walk", "Morning walk.m4a"),
                              memo("Walk", "Morning walk.m4a"), memo("", "20260101 110000-ABCD0001.wav"),
                              memo("No ext", "bare"),           memo("Gone", "missing.m4a"),
                              memo("Parent", "Recordings/.."),  memo("Skipped", " ")};
  // Of the eight entries five are copied: three named Walk, one without a title and one without an
  // extension. The missing file, the path ending in ".." and the blank path count in Total but not
  // in Copied.
  auto env = exportVoiceMemosToFolder(root, list);
  // Removed before the first ASSERT, since a failed one would leave the test early with the extra
  // file still in the shared tree.
  fs::remove(voiceMemosDir(root) / "bare");
  ASSERT_EQ(env.status, 0) << env.dump();
  EXPECT_EQ(env.data["Copied"], 5);
  EXPECT_EQ(env.data["Total"], 8);
  EXPECT_EQ(env.data["DestDir"], dest.string());
  EXPECT_NE(env.data["Error"].get<std::string>().find("missing.m4a"), std::string::npos) << env.dump();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.insert(e.path().filename().string());
  // Clashing titles get _1 and _2 before the extension. An empty title falls back to Recording and
  // keeps the source's .wav; a source without an extension gets .m4a.
  EXPECT_EQ(names, (std::set<std::string>{"Walk.m4a", "Walk_1.m4a", "Walk_2.m4a", "Recording.wav", "No ext.m4a"}));
  EXPECT_FALSE(fs::exists(dest.parent_path() / "Parent.m4a"));

  dialogs.answer.reset();  // cancelled
  env = exportVoiceMemosToFolder(root, list);
  EXPECT_EQ(env.status, 0);
  // A cancelled dialog is a success with null data, which callers can tell from a finished copy,
  // whose data is an object, and from an error, whose status is not 0.
  EXPECT_TRUE(env.data.is_null());
}

TEST_F(SampleTree, BoundMethodsAnswerListsAndTheirArguments) {
  SystemDataReaders r;
  EXPECT_EQ(r.ReadUnbackSafariTabs(root.string()).data.size(), 2u);
  EXPECT_EQ(r.ReadUnbackContacts(root.string()).data[0]["AvatarID"], 2);
  EXPECT_FALSE(r.ReadUnbackContacts(root.string()).data[3].contains("Nickname"));  // omitted when empty
  // These queries run on the output folder while it is still empty; the export further down writes
  // into it.
  for (auto env : {r.ReadUnbackTCC(out.path()), r.ReadUnbackCallHistory(out.path()), r.ReadUnbackSafari(out.path()),
                   r.ReadUnbackContacts(out.path()), r.ReadUnbackCalendar(out.path()),
                   r.ReadUnbackReminders(out.path()), r.ReadUnbackVoiceMemos(out.path())}) {
    EXPECT_EQ(env.status, 0);
    EXPECT_EQ(env.data, Json::array());  // an empty tree: [] never null
  }
  dialogs.answer = (fs::path(out.path()) / "one.vcf").string();
  // The card is made from the fields in the JSON and not read again from the tree, where this
  // surname is "Hopper, Jr.". Keys match whatever their letter case: "firstname" and "LastName"
  // both arrive.
  auto env = r.ExportUnbackContactsVCard(root.string(), R"([{"id":3,"firstname":"Grace","LastName":"Hopper"}])");
  ASSERT_EQ(env.status, 0);
  std::string text = readTextFile(fs::path(out.path()) / "one.vcf", 1 << 20).value();
  EXPECT_EQ(text, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Hopper;Grace;;;\r\nFN:Grace Hopper\r\nEND:VCARD\r\n");
}

// ---- Small databases ----

class SmallTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::SetUiLanguage("en-US")); }
  // Places a database where the readers look for it in the tree. The tree belongs to one test, so
  // these tests may change it freely.
  fs::path lib(std::string_view rel) { return fs::path(tree.path()) / "var/mobile/Library" / rel; }
  TempDir tree;
};

TEST_F(SmallTree, MissingTablesAndGuards) {
  // The tabs database without its table: no tabs; the bookmarks database without its: an error.
  makeDB(lib("Safari/SafariTabs.db"), "CREATE TABLE other(x)");
  makeDB(lib("Safari/Bookmarks.db"), "CREATE TABLE other(x)");
  // A missing tabs table reads as an empty list, while a missing bookmarks table is passed on as
  // an error carrying SQLite's message. The permissions at the end of this test behave like the
  // tabs.
  EXPECT_EQ(querySafariTabs(tree.path()).value().size(), 0u);
  auto marks = querySafariBookmarks(tree.path());
  ASSERT_FALSE(marks);
  EXPECT_NE(marks.error().text().find("no such table"), std::string::npos);

  makeDB(lib("Safari/History.db"),
         "CREATE TABLE history_items(id INTEGER PRIMARY KEY, url TEXT);"
         "CREATE TABLE history_visits(id INTEGER PRIMARY KEY, history_item INTEGER, visit_time REAL, title TEXT);"
         "INSERT INTO history_items VALUES (1, 'https://a.example/');"
         "INSERT INTO history_visits VALUES (1, 1, 0, NULL), (2, 1, -10.5, 'x');");
  auto h = querySafariHistory(tree.path()).value();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].visitTime, 978307200);  // stored 0: no guard
  // The fraction is cut toward zero before the offset is added: -10.5 becomes -10 and gives
  // 978307190. Adding first and cutting afterwards would give 978307189.
  EXPECT_EQ(h[1].visitTime, 978307200 - 10);

  makeDB(lib("CallHistoryDB/CallHistory.storedata"),
         "CREATE TABLE ZCALLRECORD(Z_PK INTEGER PRIMARY KEY, ZADDRESS, ZNAME, ZDATE, ZDURATION, ZORIGINATED,"
         " ZANSWERED, ZCALLTYPE);"
         "INSERT INTO ZCALLRECORD VALUES (1, X'41004200', NULL, -5, -1.5, NULL, NULL, NULL),"
         " (2, NULL, NULL, 0, NULL, 1, 1, 16);");
  auto calls = queryCallHistory(tree.path()).value();
  ASSERT_EQ(calls.size(), 2u);  // NULL address, name and flags keep the row
  // Unlike history visits, a call whose stored date is zero or negative gets 0 and not a moment
  // around 2001. Both rows show 0, yet their order still follows the stored values, 0 before -5.
  EXPECT_EQ(calls[0].date, 0);
  EXPECT_EQ(calls[1].date, 0);
  // The stored bytes are A, NUL, B, NUL. Just the last NUL is dropped, so the expected string
  // needs an explicit length of 3; built from the literal alone it would stop after A.
  EXPECT_EQ(calls[1].address, std::string("A\0B", 3));  // NULs inside stay
  // -1.5 is cut toward zero to -1, and a negative duration is passed on as it is.
  EXPECT_EQ(calls[1].duration, -1);
  EXPECT_EQ(callTypeLabel(calls[0].callType), "FaceTime Audio");
  EXPECT_EQ(callTypeLabel(1), "Phone");
  EXPECT_EQ(callTypeLabel(0), "Other");

  makeDB(lib("TCC/TCC.db"), "CREATE TABLE other(x)");
  EXPECT_EQ(queryPermissions(tree.path()).value().size(), 0u);
}

TEST_F(SmallTree, CalendarFallsBackToTheOlderQueryAndNoTableIsEmpty) {
  makeDB(lib("Calendar/Calendar.sqlitedb"),
         "CREATE TABLE Calendar(ROWID INTEGER PRIMARY KEY, title TEXT);"
         "CREATE TABLE CalendarItem(ROWID INTEGER PRIMARY KEY, summary TEXT, description TEXT, start_date REAL,"
         " end_date REAL, calendar_id INTEGER);"
         "INSERT INTO CalendarItem VALUES (7, 'Old', NULL, 0, 100.9, 1);");
  auto events = queryCalendarEvents(tree.path()).value();
  // The Calendar table is empty, so the event's calendar_id 1 matches no row; the event is listed
  // all the same.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].start, 978307200);
  // The stored end of 100.9 is cut to 100 and added to 978307200.
  EXPECT_EQ(events[0].end, 978307300);
  // With this older layout the event is not marked as the user's own.
  EXPECT_FALSE(events[0].isUser);

  // The file has to go first: opening the same path again would find the tables made above still
  // in it.
  fs::remove(lib("Calendar/Calendar.sqlitedb"));
  makeDB(lib("Calendar/Calendar.sqlitedb"), "CREATE TABLE other(x)");
  EXPECT_EQ(queryCalendarEvents(tree.path()).value().size(), 0u);
}

TEST_F(SmallTree, UnreadableReminderStoresArePassedOver) {
  fs::path stores = fs::path(tree.path()) / "Apps/group.com.apple.reminders/Container_v1/Stores";
  fs::create_directories(stores);
  ASSERT_TRUE(writeFileAtomic(stores / "Data-0.sqlite", "not a database"));
  // Written before Data-1, so the order checked at the end comes from the file names and not from
  // the time of creation.
  makeDB(stores / "Data-2.sqlite", std::string(sampletree::sqlScript("RemindersStore")) + std::string(sampletree::sqlScript("Reminders")));
  std::string family = std::string(sampletree::sqlScript("RemindersStore")) + std::string(sampletree::sqlScript("RemindersFamily"));
  makeDB(stores / "Data-1.sqlite", family);
  // Holds the same reminder as Data-1 under a name that does not fit. Three reminders from Data-2
  // and one from Data-1 make four; reading this store too would give five.
  makeDB(stores / "Other.sqlite", family);
  auto r = findReminderStores(tree.path()).value();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].list, "家庭");  // Data-1 before Data-2
}

TEST_F(SmallTree, ContactsWithLinkZeroAreNeverMerged) {
  // A link of 0 means that a card is linked to nothing. Taking it as an ordinary value would join
  // unrelated people, here cards 1 and 2.
  makeDB(lib("AddressBook/AddressBook.sqlitedb"), std::string(sampletree::sqlScript("AddressBook")) +
                                                      "UPDATE ABPerson SET PersonLink = 0 WHERE ROWID IN (1, 2);");
  auto c = queryBackupContacts(tree.path()).value();
  EXPECT_EQ(c.size(), 6u);
  EXPECT_FALSE(c[1].hasAvatar);  // no picture database
}

// ---- Writers ----

TEST(ContactText, EscapingFoldingAndLabels) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a,b;c", "a\\,b\\;c"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\nand\rcr", "crlf\\nand\\ncr"},
      {"already \\n", "already \\\\n"},  // the backslash first: it reads back as itself
  };
  // CRLF, a lone CR and a lone LF all become the two characters \n. Backslashes must be doubled
  // before that step, or the ones it adds would be doubled as well.
  for (const auto& c : cases) EXPECT_EQ(escapeICSText(c.in), c.want) << c.in;

  std::string line(200, 'x');
  std::string folded = foldVCardLine(line);
  std::vector<size_t> lens;
  // Measures the lines without their CRLF. The last line has to end in CRLF too, as the walk moves
  // on from each one it finds.
  for (size_t at = 0; at < folded.size();) {
    size_t end = folded.find("\r\n", at);
    lens.push_back(end - at);
    at = end + 2;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{75, 75, 52}));  // 75, then " " + 74, then " " + 51
  // Exactly 75 characters still fit on one line; folding starts at the 76th.
  EXPECT_EQ(foldVCardLine(std::string(75, 'y')), std::string(75, 'y') + "\r\n");

  std::map<std::string, std::string> zipCountry{{"ZIP", "12345"}, {"Country", "France"}, {"Extra", " x\ny "}};
  // The order is fixed and not that of the map, which would put Extra before ZIP. Unknown parts
  // come last, with the line break and outer blanks in their value reduced to single spaces.
  EXPECT_EQ(formatPostalAddress(zipCountry), "France\n12345\nx y");

  // A pair whose value is blank is dropped, and a value without a label stands alone with no colon
  // before it.
  EXPECT_EQ(joinLabeledFields({{"mobile", "555 1234"}, {"home", "   "}, {"", "a"}}, false), "mobile: 555 1234\na");
  // With the flag set, line breaks and runs of blanks inside a value shrink to one space, which
  // keeps a postal address on one line.
  EXPECT_EQ(joinLabeledFields({{" Home ", "1 Road\n  Town"}}, true), "Home: 1 Road Town");
  BackupContact c;
  c.id = 9;
  // The name is chosen in steps: first and last name if present, otherwise the phone number,
  // otherwise "Contact" and the id. The fields are filled in below in reverse order of rank, so
  // each check shows the better choice taking over.
  EXPECT_EQ(contactDisplayName(c), "Contact 9");
  c.phone = "555";
  EXPECT_EQ(contactDisplayName(c), "555");
  c.firstName = "Ada", c.lastName = "King";
  // Here the surname comes first, unlike the FN line of the vCard, which reads "Ada Lovelace".
  EXPECT_EQ(contactDisplayName(c), "King Ada");
}

TEST(ContactText, SaveContactImagesWritesEachPictureOnce) {
  TempDir d;
  std::string file = (fs::path(d.path()) / "contacts.xlsx").string();
  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0};
  BackupContact a, b, none;
  // Contact a points to picture 2 through avatarID; contact b below has none set and falls back to
  // its own id, which is 2 as well.
  a.id = 1, a.firstName = "Ada", a.hasAvatar = true, a.avatarID = 2;
  b.id = 2, b.firstName = "Ada", b.hasAvatar = true;  // the same key: written once
  none.id = 3, none.firstName = "Ada";
  // A picture for id 3 is supplied, but the contact is not marked as having one, so nothing is
  // written and no folder is made.
  EXPECT_TRUE(saveContactImages(file, {none}, {{3, png}}).value().empty());
  EXPECT_FALSE(fs::exists(fs::path(d.path()) / "contacts"));
  auto paths = saveContactImages(file, {a, b}, {{2, png}}).value();
  // The result maps a picture's key to its relative path. Two contacts named Ada share key 2, so
  // one file is written and no second name has to be invented.
  EXPECT_EQ(paths, (std::map<int64_t, std::string>{{2, "avatars/Ada.png"}}));
}

// A picture is labelled by its first bytes, in the vCard and the workbook; bytes that are no
// picture get no PHOTO.
TEST(ContactText, PicturesAreLabelledByTheirBytes) {
  struct Case {
    Bytes data;
    std::string type, ext, vcardType;
  } cases[] = {
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0}, "image/png", "png", "PNG"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, "image/jpeg", "jpg", "JPEG"},
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "image/gif", "gif", "GIF"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P'}, "image/webp", "webp", "WEBP"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 't', 'e', 'x', 't'}, "", "img", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(contactImageType(c.data), c.type);
    // Bytes of no known kind still get an extension, img, though their type is empty.
    EXPECT_EQ(contactImageExt(c.data), c.ext);
    BackupContact who;
    who.id = 1, who.firstName = "Ada", who.hasAvatar = true;
    // avatarID is not set, so the picture is found under the contact's own id, 1.
    std::string card = buildContactsVCard({who}, {{1, c.data}});
    if (c.vcardType.empty()) {
      EXPECT_EQ(card.find("PHOTO"), std::string::npos) << card;
    } else {
      EXPECT_NE(card.find("PHOTO;ENCODING=b;TYPE=" + c.vcardType + ":"), std::string::npos) << card;
    }
  }
}

TEST(IcsText, LinesOfEventsAndReminders) {
  std::vector<CalendarEvent> events{{1, "Zero", 0, 0, "", true}, {2, "Both", 1767268800, 1767272400, "n", false}};
  std::string cal = buildCalendarICS(events, "20260101T000000Z");
  // The fixed time stamp lets the whole text be compared. A time of 0 means none: the first event
  // has no DTSTART or DTEND and is not placed in 1970. In the second, 1767268800 is 12:00 UTC on
  // 2026-01-01, and 3600 seconds more make 13:00.
  EXPECT_EQ(cal,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tovrax//Backup data//EN\r\nCALSCALE:GREGORIAN\r\n"
            "BEGIN:VEVENT\r\nUID:event-1@tovrax\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Zero\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:event-2@tovrax\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T120000Z\r\n"
            "DTEND:20260101T130000Z\r\nSUMMARY:Both\r\nDESCRIPTION:n\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // One time stamp for the whole file when none is given.
  std::string now = buildCalendarICS(events);
  std::smatch m;
  std::set<std::string> stamps;
  // Each search resumes behind the previous match and the set collapses equal stamps. Reading the
  // clock once per event could give two values when the second changes in between.
  for (auto it = now.cbegin(); std::regex_search(it, now.cend(), m, std::regex("DTSTAMP:(\\S+)")); it = m[0].second)
    stamps.insert(m[1]);
  EXPECT_EQ(stamps.size(), 1u);

  // Both reminders carry id 5, as two from different stores may.
  ReminderItem open{5, "Open", "", "", false, false, 0, 0, 0, 0};
  ReminderItem done{5, "Done", "", "L", true, false, 9, 1767268800, 0, 0};
  std::string rem = buildRemindersICS({open, done}, "20260101T000000Z");
  // The position in the list is added to the id, giving 5-1 and 5-2, so the UIDs differ although
  // the ids are equal.
  EXPECT_NE(rem.find("UID:reminder-5-1@tovrax\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Open\r\nSTATUS:NEEDS-ACTION\r\n"),
            std::string::npos);
  EXPECT_NE(rem.find("UID:reminder-5-2@tovrax\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Done\r\nX-REMINDER-LIST:L\r\n"
                     "DUE:20260101T120000Z\r\nPRIORITY:9\r\nSTATUS:COMPLETED\r\nEND:VTODO"),
            std::string::npos);  // completed without a time: no completion line
  // Priority 0 stands for none and writes no line.
  EXPECT_EQ(rem.find("PRIORITY:0"), std::string::npos);

  // The labels are translated and this test has no fixture to set the language, so it must not
  // depend on what an earlier test left.
  ASSERT_TRUE(app::SetUiLanguage("en-US"));
  struct P {
    int64_t p;
    const char* label;
  } labels[] = {{0, "None"}, {1, "High"}, {-3, "High"}, {2, "Medium"}, {5, "Medium"}, {6, "Low"}, {9, "Low"}};
  // The values sit on the edges of the ranges: 1 and the negative -3 are High, 2 and 5 are Medium,
  // 6 and 9 are Low, and 0 alone is None.
  for (auto [p, label] : labels) EXPECT_EQ(reminderPriorityLabel(p), label) << p;
}

}  // namespace
}  // namespace tovrax::readers
