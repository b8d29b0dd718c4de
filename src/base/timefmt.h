// RFC 3339 text for wall-clock instants (as Go's time.Time writes itself into JSON).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrax {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.123456789Z" in UTC; the fraction loses its trailing zeros and is left out
// when zero.
std::string formatRfc3339(SysTime t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t' and 'z' in lower case too).
Result<SysTime> parseRfc3339(std::string_view text);

}  // namespace tovrax
