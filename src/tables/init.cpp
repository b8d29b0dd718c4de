#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tables/internal.h"
#include "tables/tables.h"

namespace tovrax::tables {

namespace detail {
void notBuilt(const char* name) {
  std::fprintf(stderr, "tables: %s used before tables::initAll\n", name);
  std::abort();
}
}  // namespace detail

std::filesystem::path defaultResourceDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path() / "resources";
}

std::filesystem::path zstdDictionaryDir(const std::filesystem::path& resourceDir) {
  return resourceDir / "zstd";
}

namespace {

Status buildAll(const std::filesystem::path& resourceDir) {
  TRY_CTX("backup tables", detail::buildBackupTables());
  TRY_CTX("health tables", detail::buildHealthTables());
  TRY_CTX("chat tables", detail::buildChatTables(resourceDir.empty() ? std::string() : zstdDictionaryDir(resourceDir).string()));
  TRY_CTX("device tables", detail::buildDeviceTables());
  TRY_CTX("monitor tables", detail::buildMonitorTables());
  TRY_CTX("power-log tables", detail::buildPowerLogTables());
  TRY_CTX("name tables", detail::buildNameTables());
  detail::buildSilkSignature();
  return ok();
}

}  // namespace

Status initAll(const std::filesystem::path& resourceDir) {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [&] { result = buildAll(resourceDir); });
  return result;
}

}  // namespace tovrax::tables
