// ScreenshotFolderService (the page's `pcFile`): lists, deletes and renames the screenshots on the
// computer. It acts only inside the screenshot root (links resolved); any other path is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/envelope.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::workbench {

// Message ids raised as error texts.
inline const Sentinel errScreenshotNameInvalid{"file_name_invalid"};
inline const Sentinel errScreenshotNameExists{"file_name_exists"};
inline const Sentinel errOutsideScreenshotRoot{"the path is outside the screenshot folder"};
// Characters a new name may not hold (shown to the user by `file_name_invalid`).
inline constexpr std::string_view kForbiddenNameChars = "/\\:*?\"<>|";

struct ScreenshotFile {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  std::string Path;
  std::string RPath;
  static constexpr auto fields() {
    return std::tuple{rec::field("Name", &ScreenshotFile::Name), rec::field("IsDir", &ScreenshotFile::IsDir),
                      rec::field("Size", &ScreenshotFile::Size), rec::field("Path", &ScreenshotFile::Path),
                      rec::field("RPath", &ScreenshotFile::RPath)};
  }
};

// The URL path under which the asset server's local-file handler serves the absolute path: each
// piece escaped as a path segment, joined by "/", with a leading "/".
std::string localFileUrlPath(std::string_view path);

// The path with its folder resolved through links, when that folder is root or below it; the last
// component is kept as it is (a link is acted on, not followed). Refuses "." and "..".
Result<std::string> screenshotPathInside(const std::string& root, const std::string& path);

class ScreenshotFolderService {
 public:
  app::ResultEnvelope ListPCDir(std::string folder);
  app::ResultEnvelope DeleteScreenshot(std::string path);
  app::ResultEnvelope RenameScreenshot(std::string path, std::string newName);

  // The screenshot root and the selected device's folder; tests point them elsewhere.
  std::function<std::string()> root;
  std::function<Result<std::string>()> deviceFolder;
};

}  // namespace tovrax::workbench
