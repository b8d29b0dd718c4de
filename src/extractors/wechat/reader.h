// The bound WeChat reads of an extracted tree (bound under BackupService).
#pragma once

#include <string>

#include "app/envelope.h"

namespace tovrax::extractors::wechat {

class WeChatReader {
 public:
  app::ResultEnvelope ReadUnbackWeChatAccounts(const std::string& unbackPath);
  app::ResultEnvelope ReadUnbackWeChatContacts(const std::string& unbackPath, const std::string& accountId);
  app::ResultEnvelope ReadUnbackWeChatConversations(const std::string& unbackPath, const std::string& accountId);
};

}  // namespace tovrax::extractors::wechat
