// The bound WeChat reads of an extracted tree (bound under BackupService).
#pragma once

#include <cstdint>
#include <string>

#include "app/envelope.h"
#include "extractors/wechat/wechat.h"

namespace tovrax::extractors::wechat {

class WeChatReader {
 public:
  // Where missing head images are downloaded from (tests point it at a loopback server).
  void setFetchOptions(FetchOptions options) { fetch_ = std::move(options); }

  app::ResultEnvelope ReadUnbackWeChatAccounts(const std::string& unbackPath);
  app::ResultEnvelope ReadUnbackWeChatContacts(const std::string& unbackPath, const std::string& accountId);
  app::ResultEnvelope ReadUnbackWeChatConversations(const std::string& unbackPath, const std::string& accountId);
  // One page of a chat's messages, oldest first (see queryWeChatMessages), without media.
  app::ResultEnvelope ReadUnbackWeChatMessages(const std::string& unbackPath, const std::string& accountId,
                                               const std::string& chatUser, int64_t limit, int64_t offset);
  // A message's picture, else its video's thumbnail, as a data URL; "" when there is none.
  app::ResultEnvelope ReadUnbackWeChatMedia(const std::string& unbackPath, const std::string& accountId,
                                            const std::string& chatUser, int64_t messageId);
  // A voice message as an audio data URL (SILK as WAV); "" when there is none or it cannot convert.
  app::ResultEnvelope ReadUnbackWeChatAudio(const std::string& unbackPath, const std::string& accountId,
                                            const std::string& chatUser, int64_t messageId);
  // A user's avatar: the stored picture, else the head image downloaded once and stored.
  app::ResultEnvelope ReadUnbackWeChatAvatar(const std::string& unbackPath, const std::string& accountId,
                                             const std::string& user);
  app::ResultEnvelope ReadUnbackWeChatAccountAvatar(const std::string& unbackPath, const std::string& accountId);
  // The motion clip of a live photo in a chat as a video data URL, "" when there is none.
  app::ResultEnvelope ReadUnbackWeChatLiveMotion(const std::string& unbackPath, const std::string& accountId,
                                                 const std::string& chatUser, int64_t messageId);

 private:
  std::string downloadAndStore(const std::string& url, const fs::path& file) const;
  FetchOptions fetch_;
};

}  // namespace tovrax::extractors::wechat
