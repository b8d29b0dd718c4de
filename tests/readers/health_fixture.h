// Small health databases in the device's schema for the reader's and the export's tests.
#pragma once

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "fakes/device/temp_dir.h"
#include "readers/health/health_names.h"

namespace tovrax::readers::health::test {

namespace fs = std::filesystem;
using fakes::TempDir;

// The tables of the samples database the reader touches, as the device defines them.
constexpr const char* kSecureSchema = R"(
CREATE TABLE samples (data_id INTEGER PRIMARY KEY, start_date REAL, end_date REAL, data_type INTEGER);
CREATE TABLE quantity_samples (data_id INTEGER PRIMARY KEY, quantity REAL, original_quantity REAL, original_unit INTEGER);
CREATE TABLE category_samples (data_id INTEGER PRIMARY KEY, value INTEGER);
CREATE TABLE objects (data_id INTEGER PRIMARY KEY, uuid BLOB, provenance INTEGER, type INTEGER, creation_date REAL);
CREATE TABLE data_provenances (ROWID INTEGER PRIMARY KEY, sync_provenance INTEGER, origin_product_type TEXT,
  origin_build TEXT, local_product_type TEXT, local_build TEXT, source_id INTEGER, device_id INTEGER,
  source_version TEXT, tz_name TEXT);
CREATE TABLE ecg_samples (data_id INTEGER PRIMARY KEY, private_classification INTEGER, average_heart_rate REAL,
  voltage_payload BLOB, symptoms_status INTEGER);
)";
constexpr const char* kCompanionSchema = R"(
CREATE TABLE sources (ROWID INTEGER PRIMARY KEY, uuid BLOB, bundle_id TEXT, name TEXT, product_type TEXT);
CREATE TABLE source_order (ROWID INTEGER PRIMARY KEY, data_type INTEGER, source_id INTEGER, user_preferred INTEGER);
)";

inline void useZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Reference seconds of a local wall time in the current zone.
inline double localRef(int y, int mo, int d, int h, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return double(std::mktime(&tm) - kReferenceEpoch);
}

class Tree {
 public:
  Tree() {
    fs::create_directories(folder());
    db_ = std::move(*db::Database::open(folder() / std::string(kSecureDB)));
    EXPECT_TRUE(db_.exec(kSecureSchema));
  }
  fs::path root() const { return dir_.path(); }
  fs::path folder() const { return fs::path(dir_.path()) / "var/mobile/Library/Health"; }
  db::Database& secure() { return db_; }
  void sample(int64_t type, double start, double end, double quantity, int64_t provenance = 0) {
    int64_t id = next_++;
    exec("INSERT INTO samples VALUES (" + std::to_string(id) + "," + num(start) + "," + num(end) + "," +
         std::to_string(type) + ")");
    exec("INSERT INTO quantity_samples (data_id, quantity) VALUES (" + std::to_string(id) + "," + num(quantity) + ")");
    exec("INSERT INTO objects (data_id, provenance) VALUES (" + std::to_string(id) + "," + std::to_string(provenance) + ")");
  }
  void sleep(double start, double end, int64_t stage) {
    int64_t id = next_++;
    exec("INSERT INTO samples VALUES (" + std::to_string(id) + "," + num(start) + "," + num(end) + ",63)");
    exec("INSERT INTO category_samples VALUES (" + std::to_string(id) + "," + std::to_string(stage) + ")");
  }
  void ecg(int64_t cls, double start, double end, const Bytes& payload) {
    int64_t id = next_++;
    exec("INSERT INTO samples VALUES (" + std::to_string(id) + "," + num(start) + "," + num(end) + ",144)");
    auto st = db_.prepare("INSERT INTO ecg_samples VALUES (?, ?, 72.5, ?, 0)");
    st->bind(1, id);
    st->bind(2, cls);
    sqlite3_bind_blob(st->handle(), 3, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
    ASSERT_TRUE(st->step());
  }
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }
  // The companion with two sources, the watch preferred for steps, and the provenances 1 -> phone, 2 -> watch.
  void companion() {
    auto c = db::Database::open(folder() / std::string(kCompanionDB));
    ASSERT_TRUE(c->exec(kCompanionSchema));
    ASSERT_TRUE(c->exec("INSERT INTO sources (ROWID, name) VALUES (10, 'Phone'), (20, 'Watch');"
                        "INSERT INTO source_order (data_type, source_id) VALUES (7, 20), (7, 10), (7, 20);"));
    exec("INSERT INTO data_provenances (ROWID, source_id) VALUES (1, 10), (2, 20)");
  }

 private:
  static std::string num(double v) {
    if (std::isinf(v)) return v > 0 ? "9e999" : "-9e999";
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
  }
  TempDir dir_;
  db::Database db_;
  int64_t next_ = 1;
};

}  // namespace tovrax::readers::health::test
