// The accounts configured on the device (mail, cloud and other service accounts), from the
// accounts database of an extracted tree, each with the name of the app that owns it.
#include <filesystem>

#include "app/envelope.h"
#include "backup/contents.h"
#include "backup/contents_protocol.h"
#include "backup/service.h"
#include "base/json.h"
#include "db/sqlite.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
using app::ResultEnvelope;

namespace {

struct BackupAccount {
  int64_t ID = 0;
  std::string Description, Username, Identifier, Type, TypeID, OwningBundle, OwningName;
  int64_t Active = 0, Authenticated = 0, Visible = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &BackupAccount::ID), rec::field("Description", &BackupAccount::Description),
                      rec::field("Username", &BackupAccount::Username),
                      rec::field("Identifier", &BackupAccount::Identifier), rec::field("Type", &BackupAccount::Type),
                      rec::field("TypeID", &BackupAccount::TypeID),
                      rec::field("OwningBundle", &BackupAccount::OwningBundle),
                      rec::field("OwningName", &BackupAccount::OwningName), rec::field("Active", &BackupAccount::Active),
                      rec::field("Authenticated", &BackupAccount::Authenticated),
                      rec::field("Visible", &BackupAccount::Visible)};
  }
};

bool schemaMismatch(const Error& e) {
  for (auto phrase : rc::kAccountsSchemaPhrases)
    if (e.text().find(phrase) != std::string::npos) return true;
  return false;
}

// A row whose columns do not have the expected types (a NULL text, a text flag) is left out.
std::optional<BackupAccount> scanAccount(const db::Statement& st) {
  auto integer = [&](int i) -> std::optional<int64_t> {
    db::SqlValue v = db::columnValue(st, i);
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    return std::nullopt;
  };
  auto text = [&](int i) -> std::optional<std::string> {
    if (st.isNull(i)) return std::nullopt;
    return st.text(i);
  };
  auto id = integer(0), active = integer(7), authenticated = integer(8), visible = integer(9);
  auto description = text(1), username = text(2), identifier = text(3), owner = text(4), type = text(5),
       typeID = text(6);
  if (!id || !active || !authenticated || !visible || !description || !username || !identifier || !owner || !type ||
      !typeID)
    return std::nullopt;
  BackupAccount a;
  a.ID = *id;
  a.Description = *description;
  a.Username = *username;
  a.Identifier = *identifier;
  a.OwningBundle = *owner;
  a.Type = *type;
  a.TypeID = *typeID;
  a.Active = *active;
  a.Authenticated = *authenticated;
  a.Visible = *visible;
  return a;
}

}  // namespace

ResultEnvelope BackupService::ReadUnbackAccounts(const std::string& path) {
  if (auto refused = app::refuseTreeRoot(path)) return *refused;
  auto tree = checkedTreePath(*this, path);
  if (!tree) return refuseLocalized(tree.error());
  fs::path file = *tree;
  for (auto part : rc::kAccountsParts) file /= std::string(part);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return app::success(nlohmann::ordered_json::array());
  auto db = db::openSQLiteReadOnly(file, *tree);
  if (!db) return app::TranslateError(db.error());
  auto q = db->prepare(rc::kQueryAccounts);
  if (!q) {
    if (schemaMismatch(q.error())) return app::success(nlohmann::ordered_json::array());
    return app::TranslateError(q.error());
  }
  std::vector<BackupAccount> accounts;
  for (;;) {
    auto more = q->step();
    if (!more) {
      if (schemaMismatch(more.error())) return app::success(nlohmann::ordered_json::array());
      return app::TranslateError(more.error());
    }
    if (!*more) break;
    if (auto a = scanAccount(*q)) accounts.push_back(std::move(*a));
  }
  if (accounts.empty()) return app::success();
  auto [names, installed] = installedAppNameMap(*this);
  for (auto& a : accounts)
    if (auto it = names.find(a.OwningBundle); it != names.end() && !it->second.empty()) a.OwningName = it->second;
  return app::success(json::encode(accounts));
}

}  // namespace tovrax::backup
