// A message's picture and voice, and avatars with the one-time download of a missing head image.
#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "export/dataurl.h"
#include "extractors/voice/voice.h"
#include "extractors/wechat/reader.h"
#include "extractors/wechat/text_internal.h"
#include "extractors/wechat/wechat_protocol.h"
#include "tables/tables.h"
#include "readers/frame.h"

#include <re2/re2.h>

namespace tovrax::extractors::wechat {
namespace {

// Sub-folder names of a folder, sorted.
std::vector<std::string> folderNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string ownerHeadURLFromFiles(const fs::path& root, std::string_view accountId) {
  fs::path dir = accountsDir(root) / std::string(proto::kSettingsDir);
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string name = file.filename().string();
    if (!name.starts_with(proto::kSettingsFilePrefix) || name.ends_with(proto::kSettingsChecksumExt)) continue;
    std::string user = name.starts_with(proto::kSettingsUserPrefix) ? name.substr(proto::kSettingsUserPrefix.size()) : name;
    if (user.empty() || md5Hex(user) != accountId) continue;
    auto data = readTreeFile(root, file, proto::kMaxDataURLFile);
    if (!data) continue;
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    // Every address in order; the first of the 132-pixel size is the owner's.
    re2::StringPiece input(text.data(), text.size()), match;
    size_t at = 0;
    while (at <= text.size() &&
           tables::weChatFileScanPattern().Match(input, at, text.size(), RE2::UNANCHORED, &match, 1)) {
      std::string url(match);
      if (url.ends_with(proto::kOwnerHeadSuffix)) return url;
      at = size_t(match.data() - text.data()) + std::max<size_t>(match.size(), 1);
    }
  }
  return {};
}

std::string ownerHeadURL(const fs::path& root, std::string_view accountId) {
  if (std::string url = ownerHeadURLFromFiles(root, accountId); !url.empty()) return url;
  for (const auto& name : folderNames(accountsDir(root))) {
    if (name == accountId || !isAccountName(name)) continue;
    auto dir = resolveAccountDir(root, name);
    if (!dir) continue;
    std::error_code ec;
    if (!fs::is_directory(*dir / std::string(proto::kDBDir), ec)) continue;
    auto q = text::openQuery(*dir, contactDBPath(*dir), proto::kContactHeadsQuery);
    if (!q || !*q) continue;
    auto& st = (*q)->statement;
    while (true) {
      auto more = st.step();
      if (!more || !*more) break;
      if (md5Hex(st.text(0)) != accountId) continue;
      if (std::string url = contactHeadImageURL(st.blob(1)); !url.empty()) return url;
      break;  // the owner's record of this account has no address: try the next account
    }
  }
  return {};
}

std::string WeChatReader::downloadAndStore(const std::string& url, const fs::path& file) const {
  auto got = fetchImageAsDataURL(url, fetch_);
  if (!got) {
    log::info("wechat head image not downloaded", {{"error", got.error().text()}});
    return {};
  }
  // Kept for later calls; storing is best effort and never changes the answer.
  auto [bytes, ext] = exporter::decodeDataURL(*got);
  if (!bytes.empty() && ensureDir(file.parent_path(), 0755)) (void)writeFileAtomic(file, bytes, 0644);
  return *got;
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatMedia(const std::string& unbackPath, const std::string& accountId,
                                                        const std::string& chatUser, int64_t messageId) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  if (std::string picture = imagePath(*dir, chatUser, messageId); !picture.empty())
    return app::success(treeImageDataURL(*dir, picture));
  if (std::string thumb = videoPath(*dir, chatUser, messageId).second; !thumb.empty())
    return app::success(treeImageDataURL(*dir, thumb));
  return app::success("");
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatAudio(const std::string& unbackPath, const std::string& accountId,
                                                        const std::string& chatUser, int64_t messageId) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  std::string voice = audioPath(*dir, chatUser, messageId);
  if (voice.empty()) return app::success("");
  return app::success(voice::audioDataURL(*dir, voice));
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatAvatar(const std::string& unbackPath, const std::string& accountId,
                                                         const std::string& user) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  if (!user.empty() && md5Hex(user) == accountId) return ReadUnbackWeChatAccountAvatar(unbackPath, accountId);
  if (user.empty()) return app::success("");
  MediaResolver resolver(*dir, accountId);
  if (std::string stored = resolver.userAvatarDataURL(user); !stored.empty()) return app::success(stored);
  std::string url = contactHeadImageURLFor(*dir, user);
  if (url.empty()) return app::success("");
  return app::success(downloadAndStore(url, resolver.avatarDir() / (md5Hex(user) + std::string(proto::kAvatarExt))));
}

app::ResultEnvelope WeChatReader::ReadUnbackWeChatAccountAvatar(const std::string& unbackPath,
                                                                const std::string& accountId) {
  if (auto refused = readers::refuseTreeRoot(unbackPath)) return *refused;
  auto dir = resolveAccountDir(unbackPath, accountId);
  if (!dir) return app::TranslateError(dir.error());
  MediaResolver resolver(*dir, accountId);
  if (std::string stored = resolver.accountAvatarDataURL(); !stored.empty()) return app::success(stored);
  std::string url = ownerHeadURL(unbackPath, accountId);
  if (url.empty()) return app::success("");
  return app::success(downloadAndStore(url, resolver.avatarDir() / (accountId + std::string(proto::kAvatarExt))));
}

}  // namespace tovrax::extractors::wechat
