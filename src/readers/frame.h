// The frame every reader of one data type follows: a database at fixed path parts inside the
// extracted tree, a fixed query, a row mapping, and the answer as a list that is never null.
//
//   struct Grant { std::string service; int64_t allowed; ... fields() ... };
//   const ReaderQuery<Grant> kGrants{{"var", "mobile", "Library", "TCC", "TCC.db"},
//                                   "SELECT service, auth_value FROM access",
//                                   [](const db::Statement& r) { return Grant{r.text(0), r.int64(1)}; },
//                                   kMissingSchema};
//   app::ResultEnvelope ReadUnbackTCC(std::string unbackPath) { return readerEnvelope(readTree(unbackPath, kGrants)); }
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "base/json.h"
#include "db/sqlite.h"

namespace tovrax::readers {

// The engine's wording when a query names a table or column the database lacks: readers that
// accept an older schema treat these as "no rows".
inline constexpr std::string_view kMissingSchema[] = {"no such table", "no such column"};

template <class T>
struct ReaderQuery {
  std::vector<std::string> pathParts;  // below the tree's root
  std::string sql;
  // One record per row, or none to skip a row that cannot be converted. NULL columns read as
  // empty text and 0, so optional columns never cost a row.
  std::function<std::optional<T>(const db::Statement&)> mapRow;
  // Query errors holding one of these texts answer an empty list.
  std::span<const std::string_view> emptyOnError;
};

// The database path of a reader inside a tree.
std::filesystem::path readerPath(const std::filesystem::path& root, const std::vector<std::string>& parts);

// Whether a database can be read: no error when it is there; errNoDatabase when it is missing
// (no such file, or a part of the path is not a folder); any other failure to examine it is an
// error of its own (an unreadable folder is not an empty tree).
inline const Sentinel errNoDatabase{"no database"};
Status databasePresent(const std::filesystem::path& path);

// The tree's database at path when it is there (none when missing), opened only when it is a
// regular file inside root (see db::openSQLiteReadOnly).
Result<std::optional<db::Database>> openIfPresent(const std::filesystem::path& root, const std::filesystem::path& path);

// The tree-path checks every bound reader and export asks first (app/envelope.h).
using app::refuseTreeRoot;
using app::refusePathArgument;

// Whether a query error names one of the phrases.
bool errorHasPhrase(const Error& e, std::span<const std::string_view> phrases);

// Runs the reader: [] when the database is missing; a database that is not a regular file inside
// the tree (a link out of it, a FIFO), open, query and row-iteration failures are errors (rows read before a failed step are not answered as if they were all).
template <class T>
Result<std::vector<T>> readTree(const std::filesystem::path& root, const ReaderQuery<T>& q) {
  auto opened = TRY(openIfPresent(root, readerPath(root, q.pathParts)));
  if (!opened) return std::vector<T>{};
  db::Database& d = *opened;
  auto st = d.prepare(q.sql);
  if (!st) {
    if (errorHasPhrase(st.error(), q.emptyOnError)) return std::vector<T>{};
    return fail(std::move(st).error());
  }
  std::vector<T> out;
  while (true) {
    auto more = st->step();
    if (!more) {
      if (out.empty() && errorHasPhrase(more.error(), q.emptyOnError)) return out;
      return fail(std::move(more).error());
    }
    if (!*more) break;
    if (auto rec = q.mapRow(*st)) out.push_back(std::move(*rec));
  }
  return out;
}

// The bound method's answer: the list (an empty one as []) or the translated error.
template <class T>
app::ResultEnvelope readerEnvelope(const Result<std::vector<T>>& r) {
  if (!r) return app::TranslateError(r.error());
  Json list = r->empty() ? Json::array() : json::encode(*r);
  return app::success(std::move(list));
}

// The records the page sent back as JSON (member names matched without regard to case), or, when
// the payload is blank, not a list of such records, or empty, everything the reader reads.
template <class T>
Result<std::vector<T>> decodeItemsOrReadAll(std::string_view payload, const std::function<Result<std::vector<T>>()>& readAll) {
  size_t a = payload.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return readAll();
  auto items = json::decodeText<std::vector<T>>(payload.substr(a));
  if (!items || items->empty()) return readAll();
  return std::move(*items);
}

}  // namespace tovrax::readers
