// The archive's own name tables and the passes that give rows readable app names.
#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "archive_env.h"
#include "powerlog/day.h"
#include "powerlog/rows.h"

namespace tovrax::powerlog {
namespace {

class NamePassTest : public ArchiveTest {
 protected:
  PowerLogDB openWith(std::vector<std::string> sql) {
    auto spec = dayOf(kMay1);
    spec.extraSql = std::move(sql);
    writeLog("powerlog_2024-05-01_0A1B2C3D.PLSQL", spec);
    auto day = openPowerLogDay(dir_, "2024-05-01");
    EXPECT_TRUE(day);
    return std::move(*day);
  }
};

const char* kAllApps =
    "CREATE TABLE PLApplicationAgent_EventNone_AllApps (ID INTEGER PRIMARY KEY, timestamp REAL, AppBundleId TEXT, "
    "AppName TEXT, AppDisplayName TEXT, AppType INTEGER)";

TEST_F(NamePassTest, ArchiveAppNames) {
  auto day = openWith({kAllApps,
                       "INSERT INTO PLApplicationAgent_EventNone_AllApps (AppBundleId, AppName, AppDisplayName, AppType) "
                       "VALUES ('com.example.notes', 'Notes Plus', NULL, 4), ('com.apple.mobilephone', 'Phone', NULL, 3),"
                       " ('com.example.hidden', 'Hidden', NULL, 1), (' Com.Example.Maps ', '', 'Maps', 101),"
                       " ('com.example.notes', 'Second', NULL, 4), ('com.example.nokind', 'X', NULL, NULL)",
                       "CREATE TABLE PLProcessMonitorAgent_EventNone_ProcessID (ID INTEGER PRIMARY KEY, "
                       "timestamp REAL, ProcessName TEXT, BundleID TEXT)",
                       "INSERT INTO PLProcessMonitorAgent_EventNone_ProcessID (ProcessName, BundleID) VALUES "
                       "('NotesHelper', 'COM.EXAMPLE.NOTES'), ('12345', NULL), ('stray', 'com.example.none')"});
  auto names = archiveAppNames(day);
  EXPECT_EQ(names["com.example.notes"], "Notes Plus");  // the first value stays
  EXPECT_EQ(names["com.example.maps"], "Maps");
  EXPECT_EQ(names["maps"], "Maps");
  EXPECT_EQ(names["callservicesd"], "Phone");
  EXPECT_EQ(names["noteshelper"], "Notes Plus");
  EXPECT_FALSE(names.contains("com.example.hidden"));
  EXPECT_FALSE(names.contains("com.example.nokind"));
  EXPECT_FALSE(names.contains("stray"));
  auto procs = processNames(day);
  EXPECT_TRUE(procs.contains("noteshelper"));
  EXPECT_FALSE(procs.contains("12345"));
}

TEST_F(NamePassTest, PlaceholderMapLeavesConflictsUnmapped) {
  auto day = openWith({kAllApps,
                       "INSERT INTO PLApplicationAgent_EventNone_AllApps (AppBundleId, AppName, AppType) VALUES "
                       "('com.example.notes', 'Notes Plus', 4), ('com.example.maps', 'Maps', 4)",
                       "CREATE TABLE PLAccountingOperator_EventNone_Nodes (ID INTEGER, Name TEXT)",
                       "INSERT INTO PLAccountingOperator_EventNone_Nodes VALUES (1, 'com.example.notes'), (1, '12345'),"
                       " (2, 'com.example.maps'), (2, '999'), (3, 'com.example.notes'), (3, '777'),"
                       " (4, 'com.example.maps'), (4, '777'), (5, 'com.example.elsewhere'), (5, '555'), (6, '  ')"});
  auto map = placeholderNameMap(day);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"12345", "com.example.notes"}, {"999", "com.example.maps"}}));
}

// The name columns and the placeholder pattern are lookup tables.
class NamePasses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
};

RowMap row(int64_t id, double t, const std::string& name) {
  return {{"ID", id}, {"timestamp", t}, {"Name", name}};
}

TEST_F(NamePasses, RenamedRowsThatBecomeEqualCollapseToTheMappedOne) {
  std::map<std::string, std::string> map{{"12345", "com.example.notes"}};
  for (bool mappedFirst : {true, false}) {
    Rows rows = mappedFirst ? Rows{row(1, 10, "12345"), row(1, 10, "com.example.notes"), row(2, 20, "other")}
                            : Rows{row(1, 10, "com.example.notes"), row(1, 10, "12345"), row(2, 20, "other")};
    auto out = renameAndDedupeRows(rows, map);
    ASSERT_EQ(out.size(), 2u) << mappedFirst;
    EXPECT_EQ(anyToString(out[0].at("Name")), "com.example.notes");
    EXPECT_EQ(anyToString(out[0].at("rawName")), "12345");
    EXPECT_EQ(anyToString(out[1].at("Name")), "other");
  }
  // Nothing mapped: the list as it was, duplicates and all.
  Rows same{row(1, 10, "a"), row(1, 10, "a")};
  EXPECT_EQ(renameAndDedupeRows(same, map).size(), 2u);
  EXPECT_EQ(renameAndDedupeRows(same, {}).size(), 2u);
}

TEST_F(NamePasses, FillPlaceholderNames) {
  Rows rows{row(1, 10, "com.example.notes"), row(1, 10, "<private>"), row(2, 20, "12345"), row(3, 30, "unknown")};
  fillPlaceholderNames(rows, {{"12345", "com.example.maps"}});
  EXPECT_EQ(anyToString(rows[1].at("resolvedName")), "com.example.notes");  // same ID and time wins
  EXPECT_EQ(anyToString(rows[2].at("resolvedName")), "com.example.maps");
  EXPECT_FALSE(rows[3].contains("resolvedName"));
  ASSERT_TRUE(rows[3].contains("appName"));
  EXPECT_EQ(anyToString(rows[3].at("appName")), app::Localize("powerlog_unknown_app"));
  EXPECT_NE(anyToString(rows[3].at("appName")), "powerlog_unknown_app");
  EXPECT_FALSE(rows[0].contains("resolvedName"));
}

TEST_F(NamePasses, MergeFillsOnlyReplaceableValues) {
  RowMap primary{{"ID", int64_t{1}}, {"Name", std::string("<private>")}, {"Other", std::string("<private>")},
                 {"Keep", std::string("x")}};
  RowMap secondary{{"ID", int64_t{1}}, {"Name", std::string(" Notes ")}, {"Other", std::string("<private>")},
                   {"Keep", std::string("y")}};
  auto m = mergeDuplicateRow(primary, secondary);
  EXPECT_EQ(anyToString(m.at("Name")), "Notes");
  EXPECT_EQ(anyToString(m.at("rawName")), "<private>");
  EXPECT_EQ(anyToString(m.at("Other")), "<private>");
  EXPECT_EQ(anyToString(m.at("Keep")), "x");
}

}  // namespace
}  // namespace tovrax::powerlog
