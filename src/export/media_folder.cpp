#include "export/media_folder.h"

#include <re2/re2.h>

#include <map>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "export/dataurl.h"
#include "tables/backup.h"

namespace tovrax::exporter {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

thread_local MediaWriteScope* gScope = nullptr;

std::string folderKey(const fs::path& root) {
  std::string k = root.lexically_normal().string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

MediaWriteScope::MediaWriteScope() : outer_(gScope) { gScope = this; }
MediaWriteScope::~MediaWriteScope() { gScope = outer_; }

bool MediaWriteScope::wrote(const fs::path& root) const { return roots_.count(folderKey(root)) > 0; }

void MediaWriteScope::note(const fs::path& root) {
  for (MediaWriteScope* s = gScope; s; s = s->outer_) s->roots_.insert(folderKey(root));
}

ExportMediaFolder ExportMediaFolder::besideFile(std::string_view exportPath) {
  return ExportMediaFolder(exportSiblingDir(exportPath));
}

Result<fs::path> ExportMediaFolder::ensureDir(std::string_view sub) {
  // Asked once per file written: a folder made earlier in this export is not checked again.
  if (auto it = made_.find(sub); it != made_.end()) return it->second;
  // Sub-folder names are the writers' own; still, none may lead out of the folder.
  fs::path dir = TRY(containedPath(root_, sub));
  std::string key = lower(dir.string());
  if (!created_.count(key)) {
    TRY(tovrax::ensureDir(dir, 0755));
    created_.insert(key);
  }
  made_.emplace(std::string(sub), dir);
  return dir;
}

Result<std::string> ExportMediaFolder::Save(std::string_view sub, std::string_view wantedName, ByteView data) {
  if (data.empty()) return std::string();
  fs::path dir = TRY(ensureDir(sub));
  std::string name = uniqueFileName(dir, wantedName, taken_);
  TRY(writeFileAtomic(dir / name, data, 0644));
  wrote_ = true;
  MediaWriteScope::note(root_);
  return std::string(sub) + "/" + name;
}

Result<std::string> ExportMediaFolder::Copy(std::string_view sub, std::string_view wantedName,
                                            const fs::path& treeRoot, const std::string& source) {
  if (source.empty()) return std::string();
  auto file = TreeFile::open(treeRoot, source);
  if (!file) {
    if (file.error().is(errNotTreeFile)) log::warn("export skipped a file", {{"error", file.error().text()}});
    return std::string();
  }
  return Copy(sub, wantedName, *file);
}

Result<std::string> ExportMediaFolder::Copy(std::string_view sub, std::string_view wantedName, TreeFile& file) {
  fs::path dir = TRY(ensureDir(sub));
  std::string name = uniqueFileName(dir, wantedName, taken_);
  TRY(copyExportFile(file, dir / name));
  wrote_ = true;
  MediaWriteScope::note(root_);
  return std::string(sub) + "/" + name;
}

Result<std::string> inlineImagesToFiles(std::string_view html, ExportMediaFolder* folder, std::string_view sub,
                                        std::string_view prefix) {
  if (!folder) return std::string(html);
  const re2::RE2& pattern = tables::exportImageRefPattern();
  std::map<std::string, std::optional<std::string>, std::less<>> seen;  // URL -> path, none: undecodable
  std::optional<Error> lastError;
  std::string out;
  out.reserve(html.size());
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece match[2];
  size_t pos = 0, count = 0;
  while (pos <= html.size() && pattern.Match(in, pos, html.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = size_t(match[0].data() - html.data());
    size_t end = start + match[0].size();
    out.append(html.substr(pos, start - pos));
    std::string whole(match[0].data(), match[0].size());
    std::string url(match[1].data(), match[1].size());
    std::string replacement = whole;
    if (auto it = seen.find(url); it != seen.end()) {
      if (it->second) replacement = "src=\"" + *it->second + "\"";
    } else {
      auto [bytes, ext] = decodeDataURL(url);
      if (bytes.empty()) {
        seen[url] = std::nullopt;
      } else {
        auto saved = folder->Save(sub, std::string(prefix) + std::to_string(++count) + ext, bytes);
        if (saved) {
          replacement = "src=\"" + *saved + "\"";
          seen[url] = *saved;
        } else {
          lastError = saved.error();
        }
      }
    }
    out += replacement;
    pos = end > start ? end : end + 1;
    if (end == start && start < html.size()) out.push_back(html[start]);
  }
  if (pos < html.size()) out.append(html.substr(pos));
  if (lastError) return fail(*lastError);
  return out;
}

}  // namespace tovrax::exporter
