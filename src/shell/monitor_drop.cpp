#include "shell/monitor_drop.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace tovrax::shell {

namespace {

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool isPngName(const std::string& p) {
  if (p.size() < 4) return false;
  std::string ext = p.substr(p.size() - 4);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

}  // namespace

void grantDroppedScreenshots(FileAccessPolicy& policy, const std::string& recordPath, const std::vector<Json>& index) {
  auto record = realPath(recordPath);
  if (!record || !policy.allows(*record)) return;
  std::filesystem::path folder = std::filesystem::path(*record).parent_path();
  for (const auto& entry : index) {
    if (!entry.is_object() || !entry.contains("ImagePath") || !entry["ImagePath"].is_string()) continue;
    std::string name = entry["ImagePath"].get<std::string>();
    if (name.empty() || !isPngName(name)) continue;
    std::string path;
    if (name[0] == '/') {
      path = name;
    } else {
      auto joined = containedPath(folder, name);
      if (!joined) continue;
      path = joined->string();
    }
    auto real = realPath(path);
    struct stat st{};
    if (!real || !isPngName(*real) || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // An absolute name, or a link, must still lead to a file beside the recording.
    if (real->compare(0, folder.string().size() + 1, folder.string() + "/") != 0) continue;
    policy.grant(*real);
  }
}

}  // namespace tovrax::shell
