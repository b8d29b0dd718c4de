// The bound WeChat reads of an extracted tree (bound under BackupService).
#pragma once

#include <cstdint>
#include <string>

#include "app/envelope.h"

namespace tovrax::extractors::wechat {

class WeChatReader {
 public:
  app::ResultEnvelope ReadUnbackWeChatAccounts(const std::string& unbackPath);
  app::ResultEnvelope ReadUnbackWeChatContacts(const std::string& unbackPath, const std::string& accountId);
  app::ResultEnvelope ReadUnbackWeChatConversations(const std::string& unbackPath, const std::string& accountId);
  // One page of a chat's messages, oldest first (see queryWeChatMessages), without media.
  app::ResultEnvelope ReadUnbackWeChatMessages(const std::string& unbackPath, const std::string& accountId,
                                               const std::string& chatUser, int64_t limit, int64_t offset);
  // The motion clip of a live photo in a chat as a video data URL, "" when there is none.
  app::ResultEnvelope ReadUnbackWeChatLiveMotion(const std::string& unbackPath, const std::string& accountId,
                                                 const std::string& chatUser, int64_t messageId);
};

}  // namespace tovrax::extractors::wechat
