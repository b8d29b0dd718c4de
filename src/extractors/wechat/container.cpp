// The app's container, account folders, databases and stored-blob decoding.
#include <glob.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/files.h"
#include "db/paths.h"
#include "extractors/wechat/wechat.h"
#include "extractors/wechat/wechat_protocol.h"
#include "tables/tables.h"

namespace tovrax::extractors::wechat {

fs::path appsDir(const fs::path& root) {
  return root / std::string(proto::kAppsDir) / std::string(proto::kContainer);
}
fs::path accountsDir(const fs::path& root) { return appsDir(root) / std::string(proto::kAccountsDir); }

bool isAccountName(std::string_view name) {
  return RE2::PartialMatch(name, tables::weChatAccountDirPattern()) && name != proto::kReservedAccount;
}

Result<fs::path> resolveAccountDir(const fs::path& root, std::string_view accountId) {
  if (!isAccountName(accountId)) return fail(Error(std::string(kInvalidAccountText)));
  fs::path candidate = accountsDir(root) / std::string(accountId);
  std::string rel = fs::path(candidate).lexically_normal().lexically_relative(appsDir(root).lexically_normal()).string();
  if (rel.empty() || rel == "." || rel.starts_with("..") || rel.starts_with("/"))
    return fail(Error(std::string(kAccountOutsideText)));
  // An account folder (or the container) moved out of the tree and linked back is not the tree's.
  std::error_code ec;
  if (fs::exists(candidate, ec)) TRY(checkTreeFolder(root, candidate));
  return candidate;
}

fs::path grandParentDir(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.parent_path().parent_path();
}

fs::path contactDBPath(const fs::path& accountDir) {
  return accountDir / std::string(proto::kDBDir) / std::string(proto::kContactDB);
}
fs::path sessionDBPath(const fs::path& accountDir) {
  return accountDir / std::string(proto::kSessionDir) / std::string(proto::kSessionDB);
}
fs::path ftsDBPath(const fs::path& accountDir) {
  return accountDir / std::string(proto::kFTSDir) / std::string(proto::kFTSDB);
}
std::string messageDBPattern(const fs::path& accountDir) {
  return (accountDir / std::string(proto::kDBDir) / std::string(proto::kMessageDBGlob)).string();
}

std::string md5Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return toHex(ByteView(d, n));
}

bool isOwner(const fs::path& accountDir, std::string_view userName) {
  if (userName.empty()) return false;
  fs::path p = accountDir.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return md5Hex(userName) == p.filename().string();
}

// The tree's opener, with the account folder (checked to be the tree's when it was resolved) as
// the folder the file must really lie in.
Result<db::Database> openSQLite(const fs::path& accountDir, const fs::path& path) {
  return db::openSQLiteReadOnly(path, accountDir);
}

int64_t countTableRows(const fs::path& accountDir, const fs::path& dbPath, std::string_view table) {
  std::error_code ec;
  if (!fs::exists(dbPath, ec) || ec) return 0;
  auto d = openSQLite(accountDir, dbPath);
  if (!d) return 0;
  auto st = d->prepare(std::string(proto::kCountPrefix) + db::quoteIdentifier(table));
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->int64(0);
}

Result<std::vector<ChatTable>> listMessageDBs(const fs::path& accountDir) {
  glob_t g{};
  int rc = ::glob(messageDBPattern(accountDir).c_str(), 0, nullptr, &g);
  std::vector<std::string> paths;
  if (rc == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) paths.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH && rc != GLOB_ABORTED) return fail(Error("wechat: message database pattern"));
  std::sort(paths.begin(), paths.end());
  std::vector<ChatTable> out;
  for (const auto& path : paths) {
    auto d = openSQLite(accountDir, path);
    if (!d) continue;
    auto st = d->prepare(proto::kListTablesQuery);
    if (!st) continue;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      std::string name = st->text(0);
      if (std::string_view(name).starts_with(proto::kChatTablePrefix)) out.push_back({path, name});
    }
  }
  return out;
}

int64_t countMessages(const fs::path& accountDir) {
  auto tables = listMessageDBs(accountDir);
  if (!tables) return 0;
  int64_t sum = 0;
  for (const auto& t : *tables) sum += countTableRows(accountDir, t.dbPath, t.table);
  return sum;
}

std::optional<ChatTable> findChatTableDB(const fs::path& accountDir, std::string_view userName) {
  std::string want = std::string(proto::kChatTablePrefix) + md5Hex(userName);
  auto tables = listMessageDBs(accountDir);
  if (!tables) return std::nullopt;
  for (auto& t : *tables)
    if (t.table == want) return std::move(t);
  return std::nullopt;
}

Decoded zstdDecodeIfFramed(ByteView blob, const tables::ZstdDecoder* decoder) {
  Bytes asStored(blob.begin(), blob.end());
  if (!tables::hasZstdFrameMagic(blob)) return {std::move(asStored), false, true};
  const tables::ZstdDecoder& d = decoder ? *decoder : tables::chatZstdDecoder();
  auto out = d.decodeAll(blob, proto::kMaxBlobDecoded);
  if (!out || out->empty()) return {std::move(asStored), true, false};
  return {std::move(*out), true, true};
}

}  // namespace tovrax::extractors::wechat
