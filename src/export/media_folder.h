// The folder beside an export file that receives the export's pictures, recordings and
// attachments under names that are free within the export.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "export/names.h"

namespace tovrax::exporter {

class ExportMediaFolder {
 public:
  // The folder of an export file (exportSiblingDir). Nothing is created until a file is written.
  static ExportMediaFolder besideFile(std::string_view exportPath);
  explicit ExportMediaFolder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  // True once a file has been written into the folder.
  bool wroteAny() const { return wrote_; }

  // Creates root/sub with its parents (0755) once per export.
  Result<std::filesystem::path> ensureDir(std::string_view sub);
  // Writes bytes as a free name in sub; answers "sub/name". Empty bytes write nothing and answer "".
  Result<std::string> Save(std::string_view sub, std::string_view wantedName, ByteView data);
  // Copies a file of the tree at treeRoot into sub under a free name. A missing source, a folder,
  // or a file that is not the tree's own (a link out of it, a FIFO) answers "" (no error): the
  // export goes on with the other files.
  Result<std::string> Copy(std::string_view sub, std::string_view wantedName, const std::filesystem::path& treeRoot,
                           const std::string& source);
  // The same for a tree file the caller has open already (one open per file, however often the
  // caller looks at it first).
  Result<std::string> Copy(std::string_view sub, std::string_view wantedName, TreeFile& file);

 private:
  std::filesystem::path root_;
  TakenNames taken_;
  std::set<std::string> created_;
  std::map<std::string, std::filesystem::path, std::less<>> made_;  // sub as asked -> its folder
  bool wrote_ = false;
};

// The media folders that the current export call wrote into, so that the finishing step moves an
// export file only into a folder this export filled (never into a user's own folder that happens
// to carry the file's name). A scope covers one export call on its thread; scopes nest.
class MediaWriteScope {
 public:
  MediaWriteScope();
  ~MediaWriteScope();
  MediaWriteScope(const MediaWriteScope&) = delete;
  MediaWriteScope& operator=(const MediaWriteScope&) = delete;
  // Whether a file was written into this folder (or below it) while the scope was open.
  bool wrote(const std::filesystem::path& root) const;
  // Called by ExportMediaFolder on every file it writes; nothing happens outside a scope.
  static void note(const std::filesystem::path& root);

 private:
  std::set<std::string> roots_;
  MediaWriteScope* outer_;
};

// Rewrites every src="data:..." of the HTML into a file of the folder's sub-folder, named
// prefix + count + extension, and points the attribute at it. A URL seen twice is written once.
// Without a folder the HTML comes back unchanged; a save failure answers its error at the end.
Result<std::string> inlineImagesToFiles(std::string_view html, ExportMediaFolder* folder, std::string_view sub,
                                        std::string_view prefix);

}  // namespace tovrax::exporter
