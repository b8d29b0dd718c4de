#include "services/image_mounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "device/framing.h"
#include "device/manager.h"
#include "services/image_mounter_protocol.h"
#include "services/reply_text.h"

namespace tovrax {

namespace fs = std::filesystem;
namespace im = image_mounter;
using plist::Value;
using plist::ValuePtr;

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr uint64_t kProgressStep = 1u << 20;
// Signatures, tickets and trust caches are small; this bounds what is read whole.
constexpr size_t kSmallFileCap = 64u << 20;

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

class FileReader : public ImageReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> read(std::span<uint8_t> buf, bool& eof) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read image", errno));
      eof = n == 0;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

Result<std::unique_ptr<FileReader>> openImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  return std::make_unique<FileReader>(fd);
}

}  // namespace

bool isTimeoutError(const Error& err) { return err.is(errTimeout) || err.is(errDeadlineExceeded); }

Result<ValuePtr> ImageMounterClient::sendMounterCommand(const ValuePtr& request) {
  std::string command = request ? request->getString(im::kKeyCommand) : "";
  log::debug("image mounter: command", {{"command", command}});
  TRY_CTX("image mounter: send " + command, PlistFramer::EncodeTree(*conn_, request));
  auto body = receiveMounterReply();
  if (!body) return fail(wrap("image mounter: reply to " + command, std::move(body).error()));
  return unmarshalPlistMap(*body);
}

Result<Bytes> ImageMounterClient::receiveMounterReply() {
  Stream& raw = conn_->RawConn();
  (void)raw.setReadDeadline(std::chrono::steady_clock::now() + timeouts.reply);
  auto body = PlistFramer::Decode(*conn_);
  (void)raw.setReadDeadline(noDeadline);
  if (!body && isTimeoutError(body.error()))
    return fail("no reply from the image mounter within " + secondsText(timeouts.reply));
  return body;
}

Result<bool> ImageMounterClient::IsDevModeEnabled() {
  auto reply = TRY(sendMounterCommand(Value::dict({{im::kKeyCommand, im::kCmdQueryDeveloperMode}})));
  if (auto v = reply->get(im::kKeyDeveloperModeStatus); v && v->isBoolean()) return v->boolValue();
  return fail("image mounter: no developer mode status in the reply: " + replyText(reply));
}

Result<std::vector<Bytes>> ImageMounterClient::ListImages(std::string_view imageType) {
  auto reply = TRY(sendMounterCommand(
      Value::dict({{im::kKeyCommand, im::kCmdLookupImage}, {im::kKeyImageType, imageType}})));
  if (auto e = reply->get(im::kKeyError)) return fail("image mounter: lookup failed: " + replyText(e));
  auto list = reply->get(im::kKeyImageSignatureList);
  if (!list) return std::vector<Bytes>{};
  if (!list->isArray()) return fail("image mounter: image list is not an array: " + replyText(list));
  std::vector<Bytes> out;
  out.reserve(list->size());
  for (const auto& item : list->items()) {
    if (!item->isData()) return fail("image mounter: image list element is not data: " + replyText(item));
    out.push_back(item->bytes());
  }
  return out;
}

Result<std::pair<Bytes, int64_t>> readImageSignature(const std::string& imagePath) {
  if (imagePath.size() < 4 || imagePath.compare(imagePath.size() - 4, 4, ".dmg") != 0)
    return fail("image mounter: " + imagePath + " is not a disk image (.dmg)");
  struct stat st {};
  if (::stat(imagePath.c_str(), &st) != 0) return fail(sysError("stat " + imagePath, errno));
  if (S_ISDIR(st.st_mode)) return fail("image mounter: " + imagePath + " is a directory");
  auto sig = readFile(imagePath + std::string(im::kSignatureSuffix), kSmallFileCap);
  if (!sig) return fail(wrap("image mounter: read image signature", std::move(sig).error()));
  return std::pair<Bytes, int64_t>{std::move(*sig), static_cast<int64_t>(st.st_size)};
}

Status ImageMounterClient::requestImageUpload(std::string_view imageType, const Bytes& signature, uint64_t size) {
  auto reply = TRY(sendMounterCommand(Value::dict({{im::kKeyCommand, im::kCmdReceiveBytes},
                                                   {im::kKeyImageSignature, signature},
                                                   {im::kKeyImageSize, size},
                                                   {im::kKeyImageType, imageType}})));
  if (reply->getString(im::kKeyStatus) == im::kStatusReceiveBytesAck) return ok();
  return fail("image mounter: upload not acknowledged: " + replyText(reply));
}

Result<int64_t> ImageMounterClient::uploadImage(ImageReader& reader, int64_t total) {
  Stream& raw = conn_->RawConn();
  struct ClearDeadline {
    Stream& s;
    ~ClearDeadline() { (void)s.setWriteDeadline(noDeadline); }
  } clear{raw};
  std::vector<uint8_t> buf(kChunk);
  int64_t sent = 0;
  std::string sizes = " of " + std::to_string(total) + " bytes";
  while (true) {
    bool eof = false;
    auto n = reader.read(buf, eof);
    size_t got = n ? *n : 0;
    if (got > 0) {
      (void)raw.setWriteDeadline(std::chrono::steady_clock::now() + timeouts.chunkWrite);
      auto w = conn_->write(ByteView(buf.data(), got));
      if (!w) {
        if (isTimeoutError(w.error()))
          return fail("image mounter: upload stalled after " + std::to_string(sent) + sizes + readMounterErrorReply());
        return fail(wrap("image mounter: upload after " + std::to_string(sent) + sizes, std::move(w).error()));
      }
      sent += static_cast<int64_t>(got);
      if (got > static_cast<uint64_t>(sent) % kProgressStep || sent == total)
        log::debug("image mounter: upload progress", {{"sent", sent}, {"size", total}});
    }
    if (!n) return fail(wrap("image mounter: read image after " + std::to_string(sent) + sizes, std::move(n).error()));
    if (eof) return sent;
  }
}

std::string ImageMounterClient::readMounterErrorReply() {
  Stream& raw = conn_->RawConn();
  (void)raw.setReadDeadline(std::chrono::steady_clock::now() + timeouts.errorReply);
  auto body = PlistFramer::Decode(*conn_);
  (void)raw.setReadDeadline(noDeadline);
  if (!body) return " (no error reply from the device)";
  auto reply = unmarshalPlistMap(*body);
  if (!reply) return " (the device's error reply could not be decoded)";
  if (auto d = (*reply)->getString(im::kKeyDetailedError); !d.empty()) return ": " + d;
  if (auto e = (*reply)->getString(im::kKeyError); !e.empty()) return ": " + e;
  return " (device reply: " + replyText(*reply) + ")";
}

Status ImageMounterClient::waitUploadComplete(std::string_view expected) {
  auto body = TRY(receiveMounterReply());
  auto reply = TRY(unmarshalPlistMap(body));
  auto status = reply->getString(im::kKeyStatus);
  if (status == expected) return ok();
  return fail("image mounter: upload status \"" + status + "\", expected \"" + std::string(expected) +
              "\": " + replyText(reply));
}

Status ImageMounterClient::mountImageCommand(std::string_view imageType, const Bytes& signature) {
  auto reply = TRY(sendMounterCommand(Value::dict({{im::kKeyCommand, im::kCmdMountImage},
                                                   {im::kKeyImageSignature, signature},
                                                   {im::kKeyImageType, imageType}})));
  if (auto e = reply->get(im::kKeyError)) {
    auto detail = reply->getString(im::kKeyDetailedError);
    std::string err = e->isString() ? e->str() : replyText(e);
    if (!detail.empty()) return fail("image mounter: mount failed: " + err + ": " + detail);
    return fail("image mounter: mount failed: " + err);
  }
  if (reply->getString(im::kKeyStatus) == im::kStatusComplete) {
    (void)PlistFramer::EncodeTree(*conn_, Value::dict({{im::kKeyCommand, im::kCmdHangup}}));
    return ok();
  }
  return fail("image mounter: mount not completed: " + replyText(reply));
}

Status ImageMounterClient::MountDeveloperImage(const std::string& imagePath) {
  auto [signature, size] = TRY(readImageSignature(imagePath));
  log::debug("image mounter: developer image", {{"path", imagePath}, {"bytes", size}});
  TRY(requestImageUpload(im::kImageTypeDeveloper, signature, static_cast<uint64_t>(size)));
  log::debug("image mounter: uploading");
  auto reader = TRY(openImage(imagePath));
  int64_t sent = TRY(uploadImage(*reader, size));
  log::debug("image mounter: uploaded", {{"bytes", sent}});
  TRY_CTX("image mounter: developer image upload", waitUploadComplete(im::kStatusComplete));
  log::debug("image mounter: mounting");
  TRY(mountImageCommand(im::kImageTypeDeveloper, signature));
  log::debug("image mounter: mounted");
  return ok();
}

Status ImageMounterClient::UnmountDeveloperImage() {
  std::string_view mountPoint = im::kDeveloperMountPoint;
  if (auto listed = ListImages(im::kImageTypePersonalized); listed && !listed->empty())
    mountPoint = im::kPersonalizedMountPoint;
  auto request = Value::dict({{im::kKeyCommand, im::kCmdUnmountImage}, {im::kKeyMountPath, mountPoint}});
  log::debug("image mounter: command", {{"command", im::kCmdUnmountImage}});
  TRY_CTX("image mounter: send unmount", PlistFramer::EncodeTree(*conn_, request));
  auto body = receiveMounterReply();
  if (!body) {
    // The device ends the stream once the image is gone; only that clean end counts, not a cut frame.
    if (body.error().is(errEOF) && !body.error().is(errUnexpectedEOF)) return ok();
    return fail(wrap("image mounter: unmount", std::move(body).error()));
  }
  auto reply = TRY_CTX("image mounter: unmount", unmarshalPlistMap(*body));
  if (auto e = reply->get(im::kKeyError)) {
    std::string text = e->isString() ? e->str() : "";
    for (std::string_view phrase : im::kNotMountedPhrases)
      if (!text.empty() && text.find(phrase) != std::string::npos) return ok();
    return fail("image mounter: unmount failed: " + (text.empty() ? replyText(e) : text));
  }
  return ok();
}

Result<PersonalizationIds> ImageMounterClient::queryPersonalizationIdentifiers() {
  auto reply = TRY(sendMounterCommand(Value::dict({{im::kKeyCommand, im::kCmdQueryPersonalizationIdentifiers},
                                                   {im::kKeyPersonalizedImageType, im::kPersonalizedImageTypeValue}})));
  auto ids = reply->get(im::kKeyPersonalizationIdentifiers);
  if (!ids || !ids->isDict()) return fail("image mounter: no personalization identifiers: " + replyText(reply));
  PersonalizationIds out;
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  for (size_t i = 0; i < ids->keys().size(); ++i)
    if (ids->keys()[i].rfind(im::kIdentifierPrefix, 0) == 0) {
      keys.push_back(ids->keys()[i]);
      values.push_back(ids->values()[i]);
    }
  out.apEntries = Value::dict(std::move(keys), std::move(values));
  auto unsignedOf = [&](std::string_view key) -> uint64_t {
    auto v = ids->get(key);
    return v && v->isInteger() && !v->isSigned() ? v->bits() : 0;
  };
  out.boardId = unsignedOf(im::kKeyBoardId);
  out.chipId = unsignedOf(im::kKeyChipId);
  out.auxId = unsignedOf(im::kKeySecurityDomain);
  return out;
}

Result<Bytes> ImageMounterClient::queryPersonalizationNonce() {
  auto reply = TRY(sendMounterCommand(Value::dict({{im::kKeyCommand, im::kCmdQueryNonce},
                                                   {im::kKeyPersonalizedImageType, im::kPersonalizedImageTypeValue},
                                                   {im::kKeyHostProcessName, im::kHostProcessNameValue}})));
  auto nonce = reply->get(im::kKeyPersonalizationNonce);
  if (!nonce || !nonce->isData()) return fail("image mounter: no personalization nonce: " + replyText(reply));
  return nonce->bytes();
}

Status ImageMounterClient::mountPersonalizedCommand(const Bytes& ticket, const Bytes& trustCache) {
  auto reply = sendMounterCommand(Value::dict({{im::kKeyCommand, im::kCmdMountImage},
                                               {im::kKeyImageSignature, ticket},
                                               {im::kKeyImageType, im::kImageTypePersonalized},
                                               {im::kKeyImageTrustCache, trustCache}}));
  // The mount counts only when the device says it is complete.
  if (!reply) return fail(wrap("image mounter: personalized mount", std::move(reply).error()));
  if (auto e = (*reply)->get(im::kKeyError)) {
    auto detail = (*reply)->getString(im::kKeyDetailedError);
    std::string err = e->isString() ? e->str() : replyText(e);
    return fail("image mounter: personalized mount failed: " + err + (detail.empty() ? "" : ": " + detail));
  }
  if ((*reply)->getString(im::kKeyStatus) != im::kStatusComplete)
    return fail("image mounter: personalized mount not completed: " + replyText(*reply));
  (void)PlistFramer::EncodeTree(*conn_, Value::dict({{im::kKeyCommand, im::kCmdHangup}}));
  return ok();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> findPersonalizedImageFiles(const std::string& folder, std::string_view relPath,
                                               const std::vector<std::string_view>& candidates) {
  // Cleaned under a leading "/" so that ".." cannot climb out of the bundle.
  std::string rel = fs::path("/" + std::string(relPath)).lexically_normal().relative_path().string();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  auto inside = [&](const std::string& r) -> Result<std::string> {
    auto p = containedPath(folder, r);
    if (!p) return fail(wrap("bundle file \"" + std::string(relPath) + "\"", std::move(p).error()));
    return p->string();
  };
  if (!rel.empty()) {
    auto full = TRY(inside(rel));
    if (fileExists(full)) return full;
    std::string last = fs::path(rel).filename().string();
    if (last != rel) {
      auto direct = TRY(inside(last));
      if (fileExists(direct)) return direct;
    }
  }
  for (std::string_view c : candidates) {
    if (c.empty()) continue;
    auto p = TRY(inside(std::string(c)));
    if (fileExists(p)) return p;
  }
  return inside(rel);
}

Status ImageMounterClient::MountPersonalizedImage(const std::string& bundleFolder, uint64_t ecid) {
  std::string manifestPath = (fs::path(bundleFolder) / im::kManifestFileName).string();
  auto manifest = TRY_CTX("personalized mount", readBuildManifest(manifestPath));
  auto ids = TRY_CTX("personalized mount: identifiers", queryPersonalizationIdentifiers());
  auto nonce = TRY_CTX("personalized mount: nonce", queryPersonalizationNonce());
  auto identity = TRY_CTX("personalized mount", manifest.findBuildIdentity(ids.boardId, ids.chipId));
  log::debug("image mounter: requesting the personalized ticket");
  PersonalizationSigner signer(signerOptions);
  if (signerBackoff) signer.backoff = signerBackoff;
  auto ticket = TRY_CTX("personalized mount: ticket", signer.requestSignedManifest(identity, ids.boardId, ids.chipId,
                                                                                   ids.auxId, ids.apEntries, nonce, ecid));
  std::vector<std::string_view> imageNames(std::begin(im::kImageCandidates), std::end(im::kImageCandidates));
  auto imagePath = TRY_CTX("personalized mount: image",
                           findPersonalizedImageFiles(bundleFolder, identity.manifest.personalizedDmg.info.path, imageNames));
  struct stat st {};
  if (::stat(imagePath.c_str(), &st) != 0)
    return fail(wrap("personalized mount", sysError("stat " + imagePath, errno)));
  int64_t size = static_cast<int64_t>(st.st_size);
  TRY(requestImageUpload(im::kImageTypePersonalized, ticket, static_cast<uint64_t>(size)));
  auto reader = TRY_CTX("personalized mount", openImage(imagePath));
  log::debug("image mounter: uploading personalized image", {{"bytes", size}});
  TRY(uploadImage(*reader, size));
  TRY_CTX("personalized mount: upload", waitUploadComplete(im::kStatusComplete));
  std::vector<std::string_view> tcNames(std::begin(im::kTrustCacheCandidates), std::end(im::kTrustCacheCandidates));
  auto tcPath = TRY_CTX("personalized mount: trust cache",
                        findPersonalizedImageFiles(bundleFolder, identity.manifest.loadableTrustCache.info.path, tcNames));
  auto trustCache = TRY_CTX("personalized mount: read trust cache", readFile(tcPath, kSmallFileCap));
  return mountPersonalizedCommand(ticket, trustCache);
}

Result<std::unique_ptr<ImageMounterClient>> newImageMounterClient(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("image mounter: no device given");
  auto conn = device->Dial(ctx, im::kServiceName);
  if (!conn) {
    if (conn.error().is(errNoServiceDialer) && !conn.error().cause()) return fail(std::move(conn).error());
    return fail(wrap("image mounter: start service", std::move(conn).error()));
  }
  return std::make_unique<ImageMounterClient>(std::move(*conn));
}

Result<std::unique_ptr<ImageMounterClient>> newImageMounterClient(const Context& ctx, const DeviceHandle& device) {
  return newImageMounterClient(ctx, &device);
}

}  // namespace tovrax
