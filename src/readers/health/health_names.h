// Where the device keeps its health data and how it is asked: file names, tables, columns and every
// query of the health reader, in one place so that a misspelt name fails a test.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::readers::health {

// var/mobile/Library/Health of the extracted tree.
inline constexpr std::string_view kHealthFolder[] = {"var", "mobile", "Library", "Health"};
// The samples live in the protected database; the companion beside it holds the sources and the
// order in which the user prefers them per data type.
inline constexpr std::string_view kSecureDB = "healthdb_secure.sqlite";
inline constexpr std::string_view kCompanionDB = "healthdb.sqlite";
// The summary's source labels, one per database.
inline constexpr std::string_view kSecureLabel = "healthdb_secure";
inline constexpr std::string_view kCompanionLabel = "healthdb";

// The engine's wording for a database without these tables: nothing to read.
inline constexpr std::string_view kNothingToRead[] = {"no such table"};

inline constexpr std::string_view kSourcesTable = "sources";

// Per data type: code, sample count, latest start (month of sum and average types) and latest end
// (month of sleep, which belongs to the day it ends).
inline constexpr std::string_view kTypeQuery =
    "SELECT data_type, COUNT(*), MAX(start_date), MAX(end_date) FROM samples GROUP BY data_type ORDER BY data_type";

// One month of a type: (count, average value, total duration). {V} is the value expression; rows
// where it is NULL do not count. Parameters: code, window start, window end, code.
inline constexpr std::string_view kMonthTemplate =
    "SELECT COUNT(*), AVG({V}), TOTAL(MAX(s.end_date - s.start_date, 0)) FROM samples s "
    "LEFT JOIN quantity_samples q ON q.data_id = s.data_id "
    "LEFT JOIN category_samples c ON c.data_id = s.data_id "
    "WHERE s.data_type = ?1 AND s.start_date >= ?2 AND s.start_date < ?3 AND ({V}) IS NOT NULL AND ?4 IS NOT NULL";
// Sleep: time in bed that was not awake (category value 2).
inline constexpr std::string_view kMonthSleepValue =
    "CASE WHEN c.value = 2 THEN NULL ELSE MAX(s.end_date - s.start_date, 0) END";
inline constexpr std::string_view kMonthQuantityValue = "q.quantity";
inline constexpr int64_t kSleepCode = 63;
inline constexpr int64_t kSleepAwakeStage = 2;

// Samples of a sum type in a window: start, end, value, source reference. Parameters: code, start, end.
inline constexpr std::string_view kMonthSamplesQuery =
    "SELECT s.start_date, s.end_date, q.quantity, o.provenance FROM samples s "
    "JOIN quantity_samples q ON q.data_id = s.data_id LEFT JOIN objects o ON o.data_id = s.data_id "
    "WHERE s.data_type = ?1 AND s.start_date >= ?2 AND s.start_date < ?3 ORDER BY s.start_date";

// Every sample of a sum type: start, end, value, source reference. Parameter: code.
inline constexpr std::string_view kDailySumQuery =
    "SELECT s.start_date, s.end_date, q.quantity, o.provenance FROM samples s "
    "JOIN quantity_samples q ON q.data_id = s.data_id LEFT JOIN objects o ON o.data_id = s.data_id "
    "WHERE s.data_type = ?1 ORDER BY s.start_date";
// Every sample of another type: start, end, value, stage (sleep's category value). Parameter: code.
inline constexpr std::string_view kDailyQuery =
    "SELECT s.start_date, s.end_date, IFNULL(q.quantity, 0), IFNULL(c.value, 0) FROM samples s "
    "LEFT JOIN quantity_samples q ON q.data_id = s.data_id "
    "LEFT JOIN category_samples c ON c.data_id = s.data_id WHERE s.data_type = ?1 ORDER BY s.start_date";

// Samples touching a window: start, end, value, source reference, stage. Parameters: code, start,
// end (reference seconds).
inline constexpr std::string_view kSamplesQuery =
    "SELECT s.start_date, s.end_date, IFNULL(q.quantity, 0), IFNULL(o.provenance, 0), IFNULL(c.value, 0) "
    "FROM samples s LEFT JOIN quantity_samples q ON q.data_id = s.data_id "
    "LEFT JOIN category_samples c ON c.data_id = s.data_id LEFT JOIN objects o ON o.data_id = s.data_id "
    "WHERE s.data_type = ?1 AND s.start_date < ?3 AND MAX(s.end_date, s.start_date) >= ?2 ORDER BY s.start_date";

// Electrocardiograms: classification, average heart rate, voltage payload, start, end.
inline constexpr std::string_view kECGQuery =
    "SELECT e.private_classification, IFNULL(e.average_heart_rate, 0), e.voltage_payload, s.start_date, s.end_date "
    "FROM ecg_samples e JOIN samples s ON s.data_id = e.data_id ORDER BY s.start_date";

// Source priority. In the companion: (data type, source id) in the user's order. In the samples
// database: a sample's provenance (objects.provenance) to its source id.
inline constexpr std::string_view kSourceOrderQuery = "SELECT data_type, source_id FROM source_order ORDER BY ROWID";
inline constexpr std::string_view kProvenanceQuery = "SELECT ROWID, source_id FROM data_provenances";

// Reference date of the stored times: 2001-01-01 00:00:00 UTC in Unix seconds.
inline constexpr int64_t kReferenceEpoch = 978307200;

}  // namespace tovrax::readers::health
