// The bound chat exports of the messaging apps. Each ends like the general export door: a file
// written beside a media folder that this call filled moves into it, so its links resolve.
#pragma once

#include <string>
#include <vector>

#include "app/envelope.h"

namespace tovrax::dispatch {

class ChatExportService {
 public:
  app::ResultEnvelope ExportUnbackWhatsAppMessages(std::string unbackPath, std::string chatJID, std::string format);
  app::ResultEnvelope ExportUnbackWeChatMessages(std::string unbackPath, std::string accountId, std::string chatUser,
                                                 std::string format);
  // An empty list of user names exports every friend.
  app::ResultEnvelope ExportUnbackWeChatContacts(std::string unbackPath, std::string accountId, std::string format,
                                                 std::vector<std::string> usernames);
};

}  // namespace tovrax::dispatch
