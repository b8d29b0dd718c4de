#include "extractors/whatsapp/reader.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "db/paths.h"
#include "extractors/whatsapp/whatsapp.h"
#include "readers/photos/photos.h"
#include "tables/chat.h"
#include "readers/frame.h"

namespace tovrax::extractors::whatsapp {
namespace {

constexpr int64_t kDefaultPage = 500;
constexpr int64_t kMaxPage = 2000;

template <class T>
app::ResultEnvelope listEnvelope(const Result<std::vector<T>>& r) {
  if (!r) return app::TranslateError(r.error());
  return app::success(json::encode(*r));
}

}  // namespace

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppAccountAvatar(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto container = whatsAppContainerPath(unbackPath);
  return app::success(container && container->own ? whatsAppAccountAvatar(container->dir) : std::string());
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppChats(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return listEnvelope(queryWhatsAppChats(unbackPath));
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppMessages(const std::string& unbackPath, const std::string& jid,
                                                               int64_t limit, int64_t offset) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  if (limit < 1 || limit > kMaxPage) limit = kDefaultPage;
  auto page = queryWhatsAppMessages(unbackPath, jid, limit, offset);
  if (!page) return app::TranslateError(page.error());
  return app::success(json::encode(*page));
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppMedia(const std::string& unbackPath, const std::string& mediaPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  if (auto refused = readers::refusePathArgument(mediaPath)) return *refused;
  return app::success(whatsAppMediaDataURL(unbackPath, mediaPath));
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppAudio(const std::string& unbackPath, const std::string& mediaPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  if (auto refused = readers::refusePathArgument(mediaPath)) return *refused;
  return app::success(whatsAppAudioDataURL(unbackPath, mediaPath));
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppLiveMotion(const std::string& unbackPath,
                                                                 const std::string& motionPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  if (auto refused = readers::refusePathArgument(motionPath)) return *refused;
  auto container = whatsAppContainerPath(unbackPath);
  std::string rel = trimSpace(motionPath);
  if (!container || !container->own || rel.empty()) return app::success("");
  fs::path base = whatsAppMessageDir(container->dir);
  auto clip = db::isPathInsideRoot(base, rel);
  if (!clip || !tables::videoCodecTags().contains(readers::photos::sniffVideoCodec(unbackPath, *clip))) return app::success("");
  return app::success(readers::photos::fileToDataURL(unbackPath, base, rel));
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppBusinessProfile(const std::string& unbackPath,
                                                                      const std::string& jid) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto profile = queryWhatsAppBusinessProfile(unbackPath, jid);
  if (!profile) return app::TranslateError(profile.error());
  return app::success(json::encode(*profile));
}

app::ResultEnvelope WhatsAppReader::ReadUnbackWhatsAppCalls(const std::string& unbackPath) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  return listEnvelope(queryWhatsAppCalls(unbackPath));
}

}  // namespace tovrax::extractors::whatsapp
