// What the generator's source files share.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "fakes/powerlog/powerlog_gen.h"

namespace tovrax::fakes::detail {

Status exec(sqlite3* db, const std::string& sql);
// The Unix time of the local midnight that begins the day of `unixSeconds`.
int64_t localMidnight(int64_t unixSeconds, int64_t tz);
// The tables of the analysis pages (analysis_tables.h), from spec.start to spec.end.
Status fillAnalysisTables(sqlite3* db, const PowerLogSpec& spec, int64_t tz);

}  // namespace tovrax::fakes::detail
