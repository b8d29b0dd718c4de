// What the window lets the page load of a dropped monitor recording: the screenshots its index
// names, and only when the dropped file itself may be shown.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "shell/assets.h"

namespace tovrax::shell {

// Grants the PNG files named by the screenshot index of a dropped record file, when the file is
// one the policy already allows (dropped, picked or below the data directory). Every name must
// lead to a file inside the record file's folder.
void grantDroppedScreenshots(FileAccessPolicy& policy, const std::string& recordPath, const std::vector<Json>& index);

}  // namespace tovrax::shell
