#include "powerlog/rows.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "app/catalogue.h"
#include "base/text.h"
#include "powerlog/powerlog_names.h"
#include "powerlog/query_names.h"
#include "tables/device.h"

namespace tovrax::powerlog {

namespace {

bool isRelative(double t) { return t > 0 && t < kReferenceTime; }

void bindAll(sqlite3_stmt* st, const std::vector<SqlArg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int at = static_cast<int>(i + 1);
    if (auto* d = std::get_if<double>(&args[i])) sqlite3_bind_double(st, at, *d);
    else if (auto* s = std::get_if<std::string>(&args[i]))
      sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, at);
  }
}

// A prepared statement, finalized on every exit.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
  bool prepare(const ReadOnlyDb& db, const std::string& sql, const std::vector<SqlArg>& args = {}) {
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    bindAll(st, args);
    return true;
  }
};

RowValue columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      return Bytes(p, p + sqlite3_column_bytes(st, i));
    }
    default: return std::monostate{};
  }
}

bool tableExists(const ReadOnlyDb& db, std::string_view table) {
  auto n = db.count(kTableCountQuery, std::string(table));
  return n && *n > 0;
}

// Each value of a one-column query, as text (nulls skipped); false when the query fails.
bool eachText(const ReadOnlyDb& db, std::string_view sql, const std::function<void(std::string)>& f) {
  Stmt s;
  if (!s.prepare(db, std::string(sql))) return false;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW)
    if (sqlite3_column_type(s.st, 0) != SQLITE_NULL) f(anyToString(columnValue(s.st, 0)));
  return rc == SQLITE_DONE;
}

bool isTimeColumn(const std::string& name) { return tables::powerLogTimestampColumns().contains(name); }
bool isNameColumn(const std::string& name) {
  const auto& cols = tables::powerLogTextColumns();
  return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// Reads a cursor into `out`, dropping exact duplicates and merging rows of one identity.
void scanRowsToMaps(PowerLogDB& day, size_t i, Stmt& cursor, RowDedupeState& state, Rows& out) {
  const PowerLogSource& src = day.sources[i];
  int n = sqlite3_column_count(cursor.st);
  std::vector<std::string> names;
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(cursor.st, c);
    if (!name) return;
    names.emplace_back(name);
  }
  while (sqlite3_step(cursor.st) == SQLITE_ROW) {
    RowMap row;
    std::string contentKey;
    for (int c = 0; c < n; ++c) {
      RowValue v = columnValue(cursor.st, c);
      if (isTimeColumn(names[c])) {
        double f = anyToFloat(v);
        if (f > 0) v = (src.offset > 0 && f < kReferenceTime) ? f + src.offset : f;
      }
      contentKey += names[c] + "=" + anyToString(v) + "|";
      row[names[c]] = std::move(v);
    }
    if (!state.rowKeys.insert(contentKey).second) continue;
    auto id = row.find(std::string(kIdColumn));
    bool keyed = id != row.end() && !std::holds_alternative<std::monostate>(id->second) &&
                 row.contains(std::string(kSortColumn));
    if (!keyed) {
      out.push_back(std::move(row));
      state.rowSource.push_back(i);
      continue;
    }
    std::string identity = rowIdTimeKey(row);
    auto it = state.idTimeIndex.find(identity);
    if (it == state.idTimeIndex.end()) {
      state.idTimeIndex.emplace(identity, out.size());
      out.push_back(std::move(row));
      state.rowSource.push_back(i);
      continue;
    }
    size_t j = it->second;
    size_t was = state.rowSource[j];
    if (was != i && latestTimeOfSource(day, i) > latestTimeOfSource(day, was)) {
      out[j] = mergeDuplicateRow(std::move(row), out[j]);
      state.rowSource[j] = i;
    } else {
      out[j] = mergeDuplicateRow(std::move(out[j]), row);
    }
  }
}

}  // namespace

// ---- values ----

std::string anyToString(const RowValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return formatShortestReal(*d);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* f = std::get_if<bool>(&v)) return *f ? "true" : "false";
  const auto& b = std::get<Bytes>(v);
  return std::string(b.begin(), b.end());
}

double anyToFloat(const RowValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v)) {
    std::string t = trimSpace(anyToString(v));
    if (t.empty()) return 0;
    return parseReal(t).value_or(0);
  }
  return 0;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string rowIdTimeKey(const RowMap& row) {
  auto id = row.find(std::string(kIdColumn));
  auto t = row.find(std::string(kSortColumn));
  return (id == row.end() ? std::string() : anyToString(id->second)) + "|" +
         (t == row.end() ? std::string() : anyToString(t->second));
}

// ---- table names ----

bool isPlainTableName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

std::optional<std::string> confirmTableName(const PowerLogDB& day, std::string_view name) {
  for (const auto& s : day.sources) {
    Stmt st;
    if (!st.prepare(s.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)}))
      continue;
    if (sqlite3_step(st.st) == SQLITE_ROW) return anyToString(columnValue(st.st, 0));
  }
  return std::nullopt;
}

Result<std::optional<std::string>> checkedTableName(const PowerLogDB& day, std::string_view name) {
  if (!isPlainTableName(name)) return fail("invalid power-log table name: " + toValidUtf8(name));
  // A name no file has gives no rows; only the catalogue's own text is ever spliced.
  return confirmTableName(day, name);
}

// ---- reading ----

double latestTimeOfSource(PowerLogDB& day, size_t i) {
  if (day.latestBySource.size() != day.sources.size()) day.latestBySource.assign(day.sources.size(), -1);
  if (day.latestBySource[i] >= 0) return day.latestBySource[i];
  const auto& src = day.sources[i];
  double t = readDataTimeBounds(src.db, kBoundTables).second;
  if (src.offset > 0 && isRelative(t)) t += src.offset;
  if (t < 0) t = 0;
  day.latestBySource[i] = t;
  return t;
}

Rows queryTableRows(PowerLogDB& day, const std::string& table, bool windowed) {
  Rows out;
  RowDedupeState state;
  windowed = windowed && day.windowEnd > 0;
  if (day.sources.size() > 1)
    for (size_t i = 0; i < day.sources.size(); ++i) latestTimeOfSource(day, i);
  const std::string quoted = quoteIdentifier(table);
  for (size_t i = 0; i < day.sources.size(); ++i) {
    const auto& src = day.sources[i];
    if (!tableExists(src.db, table)) continue;
    Stmt cursor;
    bool windowedOk = false;
    bool ok;
    if (!windowed) {
      ok = cursor.prepare(src.db, std::string(kRowsPrefix) + quoted + std::string(kOrderSuffix));
    } else {
      Stmt probe;
      bool hasTime = probe.prepare(src.db, std::string(kTimeProbePrefix) + quoted + std::string(kTimeProbeSuffix)) &&
                     sqlite3_step(probe.st) == SQLITE_ROW && sqlite3_column_type(probe.st, 0) != SQLITE_NULL;
      if (!hasTime) {
        ok = cursor.prepare(src.db, std::string(kRowsPrefix) + quoted + std::string(kOrderSuffix));
      } else {
        auto [clause, args] = src.windowArgs(day.windowStart - kWindowMargin, day.windowEnd + kWindowMargin);
        ok = cursor.prepare(src.db, std::string(kRowsPrefix) + quoted + " WHERE " + clause + std::string(kOrderSuffix),
                            args);
        windowedOk = ok;
      }
    }
    if (!ok) {
      if (!cursor.prepare(src.db, std::string(kRowsPrefix) + quoted)) continue;
    }
    scanRowsToMaps(day, i, cursor, state, out);
    if (!windowedOk) continue;
    double t0 = day.windowStart - kWindowMargin;
    Stmt back;
    if (back.prepare(src.db, std::string(kRowsPrefix) + quoted + std::string(kLookBackSuffix), {kReferenceTime, t0}))
      scanRowsToMaps(day, i, back, state, out);
    if (src.offset > 0) {
      Stmt rel;
      if (rel.prepare(src.db, std::string(kRowsPrefix) + quoted + std::string(kRelativeLookBackSuffix),
                      {t0 - src.offset}))
        scanRowsToMaps(day, i, rel, state, out);
    }
  }
  const std::string sortKey(kSortColumn);
  std::vector<std::pair<double, size_t>> order;
  order.reserve(out.size());
  for (size_t k = 0; k < out.size(); ++k) {
    auto it = out[k].find(sortKey);
    order.emplace_back(it == out[k].end() ? 0 : anyToFloat(it->second), k);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows sorted;
  sorted.reserve(out.size());
  for (auto& [_, k] : order) sorted.push_back(std::move(out[k]));
  return sorted;
}

RowMap mergeDuplicateRow(RowMap primary, const RowMap& secondary) {
  const std::string raw(kRawNameField);
  for (auto& [key, value] : primary) {
    std::string s = trimSpace(anyToString(value));
    if (!s.starts_with(kReplaceablePrefix)) continue;
    auto other = secondary.find(key);
    if (other == secondary.end()) continue;
    std::string s2 = trimSpace(anyToString(other->second));
    if (s2.empty() || s2.starts_with(kRefusedPrefix)) continue;
    value = s2;
    if (isNameColumn(key) && !primary.contains(raw)) primary[raw] = s;
  }
  return primary;
}

// ---- names ----

bool matchesPlaceholderName(std::string_view name) { return RE2::FullMatch(name, tables::bundleIdPattern()); }

std::map<std::string, std::string> archiveAppNames(const PowerLogDB& day) {
  std::map<std::string, std::string> names;
  auto put = [&](const std::string& key, const std::string& value) {
    std::string k = lowerAscii(trimSpace(key));
    if (k.empty()) return;
    std::string v = trimSpace(value);
    names.emplace(k, v.empty() ? k : v);
  };
  for (const auto& s : day.sources) {
    if (!tableExists(s.db, kAllAppsTable)) continue;
    Stmt st;
    if (!st.prepare(s.db, std::string(kAllAppsQuery))) continue;
    while (sqlite3_step(st.st) == SQLITE_ROW) {
      if (sqlite3_column_type(st.st, 3) == SQLITE_NULL) continue;
      int64_t kind = sqlite3_column_int64(st.st, 3);
      if (std::find(kAppKinds.begin(), kAppKinds.end(), kind) == kAppKinds.end()) continue;
      std::string a = trimSpace(anyToString(columnValue(st.st, 0)));
      std::string b = trimSpace(anyToString(columnValue(st.st, 1)));
      std::string c = trimSpace(anyToString(columnValue(st.st, 2)));
      std::string name = !b.empty() ? b : !c.empty() ? c : a;
      put(a, name);
      put(c, name);
    }
  }
  if (auto it = names.find(std::string(kAliasKey)); it != names.end()) {
    std::string v = it->second;
    for (auto k : kAliasKeys) put(std::string(k), v);
  }
  for (const auto& s : day.sources) {
    if (!tableExists(s.db, kProcessTable)) continue;
    Stmt st;
    if (!st.prepare(s.db, std::string(kProcessPairQuery))) continue;
    while (sqlite3_step(st.st) == SQLITE_ROW) {
      std::string x = anyToString(columnValue(st.st, 0));
      std::string y = lowerAscii(trimSpace(anyToString(columnValue(st.st, 1))));
      if (auto it = names.find(y); it != names.end()) put(x, it->second);
    }
  }
  return names;
}

std::map<std::string, std::string> placeholderNameMap(const PowerLogDB& day) {
  std::set<std::string> known;
  std::map<int64_t, std::set<std::string>> readable, placeholders;
  for (const auto& s : day.sources) {
    eachText(s.db, kKnownNamesQuery, [&](std::string v) { known.insert(trimSpace(v)); });
    if (!tableExists(s.db, kNodesTable)) continue;
    Stmt st;
    if (!st.prepare(s.db, std::string(kNodesQuery))) continue;
    while (sqlite3_step(st.st) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(st.st, 0);
      std::string name = trimSpace(anyToString(columnValue(st.st, 1)));
      if (name.empty()) continue;
      (matchesPlaceholderName(name) ? placeholders : readable)[id].insert(name);
    }
  }
  std::map<std::string, std::string> out;
  std::set<std::string> conflicting;
  for (const auto& [id, names] : placeholders) {
    std::string candidate;
    if (auto a = readable.find(id); a != readable.end() && a->second.size() == 1 && known.contains(*a->second.begin()))
      candidate = *a->second.begin();
    for (const auto& n : names) {
      auto [it, inserted] = out.emplace(n, candidate);
      if (candidate.empty() || (!inserted && it->second != candidate)) conflicting.insert(n);
    }
  }
  for (const auto& n : conflicting) out.erase(n);
  return out;
}

std::set<std::string> processNames(const PowerLogDB& day) {
  std::set<std::string> out;
  for (const auto& s : day.sources)
    eachText(s.db, kProcessNamesQuery, [&](std::string v) {
      if (!matchesPlaceholderName(trimSpace(v))) out.insert(lowerAscii(trimSpace(v)));
    });
  return out;
}

void fillPlaceholderNames(Rows& rows, const std::map<std::string, std::string>& nameMap) {
  const std::string nameKey(kNameField);
  std::unordered_map<std::string, std::string> byIdTime;
  for (const auto& row : rows) {
    auto it = row.find(nameKey);
    if (it == row.end()) continue;
    std::string n = trimSpace(anyToString(it->second));
    if (!n.empty() && !matchesPlaceholderName(n)) byIdTime[rowIdTimeKey(row)] = n;
  }
  for (auto& row : rows) {
    auto it = row.find(nameKey);
    if (it == row.end()) continue;
    std::string n = trimSpace(anyToString(it->second));
    if (!matchesPlaceholderName(n)) continue;
    std::string resolved;
    if (auto r = byIdTime.find(rowIdTimeKey(row)); r != byIdTime.end()) resolved = r->second;
    else if (auto m = nameMap.find(n); m != nameMap.end()) resolved = m->second;
    if (!resolved.empty()) row[std::string(kResolvedNameField)] = resolved;
    else row[std::string(kAppNameField)] = app::Localize(kPlaceholderMessageId);
  }
}

bool applyNameMap(RowMap& row, const std::map<std::string, std::string>& nameMap) {
  if (nameMap.empty()) return false;
  bool changed = false;
  for (const auto& col : tables::powerLogTextColumns()) {
    auto it = row.find(col);
    if (it == row.end()) continue;
    std::string t = trimSpace(anyToString(it->second));
    auto m = nameMap.find(t);
    if (m == nameMap.end()) continue;
    it->second = m->second;
    row[std::string(kRawNameField)] = t;
    changed = true;
  }
  return changed;
}

Rows renameAndDedupeRows(Rows rows, const std::map<std::string, std::string>& nameMap) {
  bool any = false;
  for (auto& r : rows) any = applyNameMap(r, nameMap) || any;
  if (!any) return rows;
  const std::string raw(kRawNameField);
  Rows out;
  std::unordered_map<std::string, size_t> seen;
  for (auto& r : rows) {
    std::string sig;
    for (const auto& [k, v] : r)  // map keys are sorted
      if (k != raw) sig += k + "=" + anyToString(v) + "|";
    auto it = seen.find(sig);
    if (it == seen.end()) {
      seen.emplace(sig, out.size());
      out.push_back(std::move(r));
    } else if (r.contains(raw)) {
      out[it->second] = std::move(r);
    }
  }
  return out;
}

// ---- JSON ----

Json rowValueJson(const RowValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
  if (auto* s = std::get_if<std::string>(&v)) return toValidUtf8(*s);
  if (auto* b = std::get_if<Bytes>(&v)) return base64Encode(*b);
  if (auto* f = std::get_if<bool>(&v)) return *f;
  return nullptr;
}

Json rowsJson(const Rows& rows) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    for (const auto& [k, v] : r) o[toValidUtf8(k)] = rowValueJson(v);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tovrax::powerlog
