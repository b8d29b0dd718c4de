// Small messages databases for the tests: the device's tables with only the rows a case needs,
// written under var/mobile/Library/SMS of a temporary tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "db/sqlite.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::extractors::testing {

// The tables of the sample database without its rows.
inline std::string smsSchema() {
  std::string s(sampletree::sqlScript("sms"));
  return s.substr(0, s.find("INSERT INTO"));
}

// An older database: no owner's address, payload, attribution or sticker columns.
inline constexpr const char* kOldSchema = R"(
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, service TEXT NOT NULL);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, chat_identifier TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, handle_id INTEGER DEFAULT 0,
  attributedBody BLOB, service TEXT, date INTEGER, is_from_me INTEGER DEFAULT 0, balloon_bundle_id TEXT);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, filename TEXT, mime_type TEXT);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0);
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);
)";

struct SmsTree {
  fakes::TempDir dir;
  std::filesystem::path root() const { return dir.path(); }
  std::filesystem::path dbPath() const { return root() / "var/mobile/Library/SMS/sms.db"; }

  // Creates the database with the schema and runs the statements.
  void database(const std::string& schema, const std::string& rows) {
    ASSERT_TRUE(ensureDir(dbPath().parent_path()));
    auto d = db::Database::open(dbPath());
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE(d->exec(schema)) << "schema";
    auto st = d->exec(rows);
    ASSERT_TRUE(st) << st.error().text();
  }
  // A file at a device path below the home folder (var/mobile/<rel>).
  std::string file(const std::string& rel, ByteView data) {
    std::filesystem::path p = root() / "var/mobile" / rel;
    EXPECT_TRUE(ensureDir(p.parent_path()));
    EXPECT_TRUE(writeFileAtomic(p, data));
    return p.string();
  }
};

// A blob literal for SQL.
inline std::string sqlBlob(ByteView b) { return "X'" + toHex(b) + "'"; }

}  // namespace tovrax::extractors::testing
