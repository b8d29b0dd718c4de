// The device's process list at the end of a session, each process with its app's names: the
// record file's header lists them so a re-opened recording can offer them for choice.
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace tovrax::monitor {

// Members of a final process row besides "pid" and "name", taken from the app-mapped process.
inline constexpr std::string_view kFinalRowAppMembers[2] = {"CFBundleIdentifier", "CFBundleDisplayName"};

// Reads the selected device's processes; none on any failure (no device, no developer services).
std::optional<std::vector<Json>> readFinalProcessList(const Context& ctx);

// The final rows of an app-mapped process list: "pid", "name" and the two app members, non-text
// values turned into empty text.
std::vector<Json> finalProcessRows(const Json& mapped);

}  // namespace tovrax::monitor
