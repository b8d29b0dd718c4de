#include "extractors/wechat/reader.h"

#include "base/json.h"
#include "extractors/wechat/wechat.h"

namespace tovrax::extractors::wechat {
namespace {

template <class T>
app::ResultEnvelope listEnvelope(const std::vector<T>& list) {
  return app::success(list.empty() ? Json::array() : json::encode(list));
}

}  // namespace

app::ResultEnvelope WeChatReader::ReadUnbackWeChatAccounts(const std::string& unbackPath) {
  auto accounts = listAccounts(unbackPath);
  if (!accounts) return app::TranslateError(accounts.error());
  return listEnvelope(*accounts);
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatContacts(const std::string& unbackPath, const std::string& accountId) {
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  MediaResolver resolver(*dir, accountId);
  auto r = queryContacts(*dir, accountId, &resolver);
  if (!r.status) return app::TranslateError(r.status.error());
  return listEnvelope(filterPersonContacts(r.contacts.list));
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatConversations(const std::string& unbackPath,
                                                                const std::string& accountId) {
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  MediaResolver resolver(*dir, accountId);
  auto r = querySessions(*dir, accountId, &resolver);
  if (!r.status) return app::TranslateError(r.status.error());
  return listEnvelope(r.list);
}

}  // namespace tovrax::extractors::wechat
