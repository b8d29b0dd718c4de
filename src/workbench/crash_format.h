// Turns a device crash report in its JSON form (".ips") into the classic crash-log text for the
// crash-report viewer. Anything else, and any report whose JSON does not have the expected shape,
// comes back as its raw text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrax::workbench {

// The report at `path` as text. Only a failure to read the file is an error.
Result<std::string> formatCrashReport(const std::string& path);
// The same on a report's contents (`label` names it in the log line of a fallback).
std::string formatCrashReportText(std::string_view raw, std::string_view label = "");

}  // namespace tovrax::workbench
