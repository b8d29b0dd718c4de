// Texts of durations and yes/no values in exported cells.
#pragma once

#include <cstdint>
#include <string>

namespace tovrax::exporter {

// "m:ss", or "h:mm:ss" from an hour on; negative durations count as 0.
std::string formatDuration(int64_t seconds);
// The translated "Yes" or "No".
std::string yesNoLabel(bool value);

}  // namespace tovrax::exporter
