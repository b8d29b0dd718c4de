// The bound WhatsApp reads of an extracted tree (bound under BackupService).
#pragma once

#include <cstdint>
#include <string>

#include "app/envelope.h"

namespace tovrax::extractors::whatsapp {

class WhatsAppReader {
 public:
  // The owner's picture as a data URL, "" when there is none; never a failure.
  app::ResultEnvelope ReadUnbackWhatsAppAccountAvatar(const std::string& unbackPath);
  app::ResultEnvelope ReadUnbackWhatsAppChats(const std::string& unbackPath);
  // A limit outside 1..2000 reads 500 rows.
  app::ResultEnvelope ReadUnbackWhatsAppMessages(const std::string& unbackPath, const std::string& jid, int64_t limit,
                                                 int64_t offset);
  // Pictures, stickers and thumbnails under the container's "Message" folder; "" when none.
  app::ResultEnvelope ReadUnbackWhatsAppMedia(const std::string& unbackPath, const std::string& mediaPath);
  app::ResultEnvelope ReadUnbackWhatsAppAudio(const std::string& unbackPath, const std::string& mediaPath);
  // The motion clip of a live photo as a video data URL, "" when none can be played.
  app::ResultEnvelope ReadUnbackWhatsAppLiveMotion(const std::string& unbackPath, const std::string& motionPath);
  app::ResultEnvelope ReadUnbackWhatsAppBusinessProfile(const std::string& unbackPath, const std::string& jid);
  app::ResultEnvelope ReadUnbackWhatsAppCalls(const std::string& unbackPath);
};

}  // namespace tovrax::extractors::whatsapp
