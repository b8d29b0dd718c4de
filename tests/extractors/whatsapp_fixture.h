// Small WhatsApp containers made from the app's own table definitions, and the sample phone's tree.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "extractors/whatsapp/whatsapp.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"
#include "tests/fakes/sampletree/whatsapp.h"

namespace tovrax::extractors::whatsapp::testing {

namespace sw = sampletree::whatsapp;

inline void runSQL(const fs::path& path, const std::string& script) {
  ASSERT_TRUE(ensureDir(path.parent_path()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, ("BEGIN;" + script + "COMMIT;").c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

inline void putFile(const fs::path& path, ByteView data) {
  ASSERT_TRUE(ensureDir(path.parent_path()));
  ASSERT_TRUE(writeFileAtomic(path, data));
}
inline void putFile(const fs::path& path, std::string_view text) { putFile(path, asBytes(text)); }

// A tree with the messenger's container; chat() writes its chat database from the app's schema
// and the given rows.
class Tree {
 public:
  fs::path root() const { return dir_.path(); }
  fs::path container(size_t i = 0) const { return whatsAppAppsDir(root())[i]; }
  void chat(const std::string& rows, size_t which = 0) {
    runSQL(container(which) / "ChatStorage.sqlite", std::string(sampletree::sqlScript("whatsapp_chatstorage")) + rows);
  }
  void calls(const std::string& rows) {
    runSQL(container() / "CallHistory.sqlite", std::string(sampletree::sqlScript("whatsapp_callhistory")) + rows);
  }

 private:
  fakes::TempDir dir_;
};

// The sample phone's extracted tree, written once for the tests that read it.
inline const fs::path& sampleTree() {
  static fakes::TempDir dir;
  static fs::path tree = [] {
    fs::path t = fs::path(dir.path()) / "tree";
    auto st = sampletree::writeUnbackTree(sampletree::buildPhone(), t);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return t;
  }();
  return tree;
}

}  // namespace tovrax::extractors::whatsapp::testing
