/*
 * Turns device paths into the two rooted spellings, opens the crash-report area and classifies
 * listed entries. The normalisers and the entry tests trim blanks first, and both normalisers
 * share one test for the spellings of the root, so they agree on which inputs mean the top folder.
 */
#include "workbench/file_area.h"

#include <algorithm>
#include <cctype>

namespace tovrax::workbench {

namespace {

std::string_view trimSpace(std::string_view s) {
  // The cast is needed because a char of a UTF-8 name may be negative, which std::isspace does not
  // accept.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool isRootAlias(std::string_view p) { return p.empty() || p == "." || p == "/" || p == "./"; }

// The last element of a slash-separated path: trailing slashes dropped, "" is ".", slashes only "/".
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path of slashes is down to one here; the split below would turn it into an empty name.
  if (p == "/") return p;
  size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<std::unique_ptr<AfcClient>> openAfcForDevice(const Context& ctx, const DeviceHandle& handle) {
  auto conn = handle.Dial(ctx, afc::kCrashReportServiceName);
  if (!conn) return fail(std::move(conn).error());
  return std::make_unique<AfcClient>(std::move(*conn));
}

std::string normalizeDevicePath(std::string_view path) {
  std::string_view p = trimSpace(path);
  if (isRootAlias(p)) return ".";
  // A rooted path is kept, so normalising twice changes nothing.
  if (p.starts_with("./")) return std::string(p);
  if (p.starts_with('/')) return "." + std::string(p);
  return "./" + std::string(p);
}

std::string normalizeAbsoluteDevicePath(std::string_view path) {
  std::string_view p = trimSpace(path);
  if (isRootAlias(p)) return "/";
  // Dropping the dot leaves the slash as the root: "./a/b" gives "/a/b".
  if (p.starts_with("./")) return std::string(p.substr(1));
  if (p.starts_with('/')) return std::string(p);
  return "/" + std::string(p);
}

bool isSyncedReportName(std::string_view path) {
  std::string last(lastElement(trimSpace(path)));
  std::transform(last.begin(), last.end(), last.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return last.ends_with(".synced");
}

bool afcIsDirectoryOrLink(const AfcFileInfo& entry) {
  if (isSyncedReportName(entry.Name)) return true;
  return entry.Type == afc::kTypeLink && trimSpace(entry.LinkTarget).starts_with('/');
}

}  // namespace tovrax::workbench
