/*
 * Builds database paths inside a tree and opens the databases, keeping a missing one apart from
 * one that cannot be examined: databasePresent marks the first with errNoDatabase, and
 * openIfPresent turns that mark into an empty optional.
 */
#include "readers/frame.h"

#include <sys/stat.h>

#include "base/files.h"

namespace tovrax::readers {

std::filesystem::path readerPath(const std::filesystem::path& root, const std::vector<std::string>& parts) {
  std::filesystem::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

Status databasePresent(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return ok();
  // errno is copied at once, since building the message may change it.
  int e = errno;
  if (e == ENOENT || e == ENOTDIR) return fail(Error(path.string() + ": " + errnoText(e), errNoDatabase));
  return fail(sysError("read " + path.string(), e));
}

Result<std::optional<db::Database>> openIfPresent(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto st = databasePresent(path); !st) {
    if (st.error().is(errNoDatabase)) return std::optional<db::Database>{};
    return fail(std::move(st).error());
  }
  return std::optional<db::Database>(TRY(db::openSQLiteReadOnly(path, root)));
}

// With no phrases the answer is false, so the error stands.
bool errorHasPhrase(const Error& e, std::span<const std::string_view> phrases) {
  for (auto p : phrases)
    if (e.text().find(p) != std::string::npos) return true;
  return false;
}

}  // namespace tovrax::readers
