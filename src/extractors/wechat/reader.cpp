#include "extractors/wechat/reader.h"

#include "base/json.h"
#include "db/paths.h"
#include "extractors/wechat/wechat.h"
#include "readers/photos/photos.h"
#include "tables/chat.h"
#include "readers/frame.h"

namespace tovrax::extractors::wechat {
namespace {

template <class T>
app::ResultEnvelope listEnvelope(const std::vector<T>& list) {
  return app::success(list.empty() ? Json::array() : json::encode(list));
}

}  // namespace

app::ResultEnvelope WeChatReader::ReadUnbackWeChatAccounts(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto accounts = listAccounts(unbackPath);
  if (!accounts) return app::TranslateError(accounts.error());
  return listEnvelope(*accounts);
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatContacts(const std::string& unbackPath, const std::string& accountId) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  MediaResolver resolver(*dir, accountId);
  auto r = queryContacts(*dir, accountId, &resolver);
  if (!r.status) return app::TranslateError(r.status.error());
  return listEnvelope(filterPersonContacts(r.contacts.list));
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatConversations(const std::string& unbackPath,
                                                                const std::string& accountId) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  MediaResolver resolver(*dir, accountId);
  auto r = querySessions(*dir, accountId, &resolver);
  if (!r.status) return app::TranslateError(r.status.error());
  return listEnvelope(r.list);
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatMessages(const std::string& unbackPath, const std::string& accountId,
                                                           const std::string& chatUser, int64_t limit, int64_t offset) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  auto list = queryWeChatMessages(*dir, chatUser, limit, offset, false);
  if (!list) return app::TranslateError(list.error());
  return listEnvelope(*list);
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatLiveMotion(const std::string& unbackPath, const std::string& accountId,
                                                             const std::string& chatUser, int64_t messageId) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  std::string clip = motionPath(*dir, chatUser, messageId);
  if (clip.empty()) return app::success("");
  // Only a clip inside the account folder (links resolved) whose codec the page can play.
  auto file = db::isPathInsideRoot(*dir, clip);
  if (!file || !tables::videoCodecTags().contains(readers::photos::sniffVideoCodec(unbackPath, *file))) return app::success("");
  return app::success(readers::photos::fileToDataURL(unbackPath, *dir, clip));
}

}  // namespace tovrax::extractors::wechat
