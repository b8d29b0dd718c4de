// Files: atomic replacement, path containment for names from outside, folders, capped reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax {

// A path from a page, device, backup or download tried to leave its folder.
inline const Sentinel errUnsafePath{"unsafe path"};
// A file is larger than the caller allows.
inline const Sentinel errFileTooLarge{"file too large"};
// A file of a tree (an extracted backup, a container) that is not a regular file inside it: a
// symbolic link, a FIFO, a folder, a device, or a path whose real place is outside the tree.
// Never read. The text is the translator's key.
inline const Sentinel errNotTreeFile{"backup_file_refused"};

// Writes a file so that readers see the old content or the new, never a part: a temporary name in
// the target folder, write, flush, fsync, rename over the target, fsync the folder. On failure the
// target is untouched and the temporary file is removed. `mode` is applied exactly (not masked).
Status writeFileAtomic(const std::filesystem::path& path, ByteView data, mode_t mode = 0644);
inline Status writeFileAtomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644) {
  return writeFileAtomic(path, asBytes(text), mode);
}

// The same for content written piece by piece. Nothing appears at the target until commit();
// destroying an uncommitted AtomicFile removes the temporary file.
class AtomicFile {
 public:
  // Whether commit() syncs the file and its folder. Copies the user can make again (files pulled
  // from a device) skip the syncs: renaming still hides a half-written file, and syncing every
  // pulled file would cost more than the copy itself.
  enum class Sync { Durable, RenameOnly };
  static Result<AtomicFile> create(const std::filesystem::path& path, mode_t mode = 0644, Sync sync = Sync::Durable);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { abort(); }

  Status write(ByteView data);
  Status write(std::string_view text) { return write(asBytes(text)); }
  // Flushes, syncs (unless created with Sync::RenameOnly), renames into place and syncs the folder.
  // With Existing::Keep a file already at the path stays as it is and the commit fails with EEXIST
  // (the temporary file is removed).
  enum class Existing { Replace, Keep };
  Status commit(Existing existing = Existing::Replace);
  // Removes the temporary file; the target keeps its old content.
  void abort();
  int fd() const { return fd_; }
  const std::filesystem::path& tempPath() const { return temp_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  AtomicFile() = default;
  int fd_ = -1;
  bool sync_ = true;
  std::filesystem::path path_;
  std::filesystem::path temp_;
};

// What containedPath does with a ".." component.
enum class DotDot {
  refuse,         // any ".." is refused
  resolveInside,  // ".." drops the component before it; one that would climb above root is refused
};

// Joins an untrusted relative path under root. Refuses (errUnsafePath) an absolute path, a ".."
// component (or, with DotDot::resolveInside, one that climbs above root), a NUL byte, and any path
// whose existing part resolves (through symbolic links) outside the real root. "." and repeated
// slashes are dropped. The result is root joined with the cleaned relative path (an empty path, or
// one that resolves to nothing, gives root itself); it never holds "..".
Result<std::filesystem::path> containedPath(const std::filesystem::path& root, std::string_view untrusted,
                                            DotDot dotDot = DotDot::refuse);

// Lexical path text, no file system access: "a//b/./c/../d" -> "a/b/d". ".." folds into the part
// before it where there is one and is dropped at the root; an empty path gives ".".
std::string cleanPath(std::string_view path);
// Joins two parts with one separator and cleans the result; an empty part is skipped (both
// empty give "").
std::string joinPath(std::string_view a, std::string_view b);

// Creates the folder and missing parents with `mode` (applied exactly to the folders it creates).
// An existing folder is left as it is; an existing non-folder fails.
Status ensureDir(const std::filesystem::path& path, mode_t mode = 0755);

// A regular file of a tree, open for reading. Trees come from someone else, so the one way in
// refuses (errNotTreeFile) what is not the tree's own: a link in the last part (the open does not
// follow it), a FIFO or device (the open never blocks: the type is checked on the open file before
// any read), a folder, and a file whose real path, through links in the folders above it, lies
// outside the real root. A missing file is the open's own error (ENOENT).
class TreeFile {
 public:
  static Result<TreeFile> open(const std::filesystem::path& root, const std::filesystem::path& path);
  TreeFile(TreeFile&& o) noexcept : fd_(o.fd_), size_(o.size_), path_(std::move(o.path_)) { o.fd_ = -1; }
  TreeFile& operator=(TreeFile&& o) noexcept;
  TreeFile(const TreeFile&) = delete;
  TreeFile& operator=(const TreeFile&) = delete;
  ~TreeFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // The whole file, refusing (errFileTooLarge) one larger than cap bytes.
  Result<Bytes> readAll(size_t cap);
  // Up to n bytes from the current position.
  Result<Bytes> readUpTo(size_t n);
  // Copies the whole file (from its start, whatever was read before) to dst through a temporary
  // name: a failure leaves no file (or the earlier one) under dst.
  Status copyTo(const std::filesystem::path& dst, mode_t mode, AtomicFile::Sync sync);

 private:
  TreeFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path path_;
};

// A folder of the tree at root whose real path lies inside the real root (a folder moved out of
// the tree and linked back is not the tree's); else errNotTreeFile. A missing folder is its own
// error (ENOENT).
Status checkTreeFolder(const std::filesystem::path& root, const std::filesystem::path& folder);

// A path text from outside (a page's argument) checked before any work is done on it: longer than
// the system's path limit (no file can have that name) it is errPathTooLong, with a NUL byte (it
// would name another file) errUnsafePath. Neither error repeats the path, so no answer grows with
// what was sent.
inline const Sentinel errPathTooLong{"backup_path_too_long"};
Status checkPathText(std::string_view path);

// The root of an extracted tree as a page names it: checkPathText, then an absolute path of an
// existing folder that is not the file system's root. Empty is errTreePathEmpty; relative, the
// root folder or no folder is errNotATree. The error texts are the translator's keys alone.
inline const Sentinel errTreePathEmpty{"backup_unback_path_empty"};
inline const Sentinel errNotATree{"backup_tree_invalid"};
Status checkTreeRoot(std::string_view root);

// TreeFile::open then readAll.
Result<Bytes> readTreeFile(const std::filesystem::path& root, const std::filesystem::path& path, size_t cap);

// Reads a whole file, refusing (errFileTooLarge) one larger than cap bytes.
Result<Bytes> readFile(const std::filesystem::path& path, size_t cap);
// Writes all of data to fd, again after a short write or an interrupt; errors name path.
Status writeAllFd(int fd, ByteView data, const std::filesystem::path& path);
Result<std::string> readTextFile(const std::filesystem::path& path, size_t cap);

}  // namespace tovrax
