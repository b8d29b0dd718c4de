// Client of the device's image-mounter service: developer-mode status, mounted images by type,
// developer image mounts (older systems), personalized image mounts with a signed ticket and a trust
// cache (system version 17 and later), and unmounting. The owner closes the stream after one operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "device/device_conn.h"
#include "plist/value.h"
#include "services/personalize.h"

namespace tovrax {

struct DeviceHandle;

struct ImageMounterTimeouts {
  std::chrono::milliseconds chunkWrite{30'000};
  std::chrono::milliseconds reply{120'000};
  std::chrono::milliseconds errorReply{2'000};
};

struct PersonalizationIds {
  uint64_t boardId = 0, chipId = 0, auxId = 0;
  plist::ValuePtr apEntries;  // dictionary
};

// A byte source for the upload: count read (0 with ok at end of input) like Stream::read.
struct ImageReader {
  virtual ~ImageReader() = default;
  // Returns bytes read; eof set when the input ended (possibly together with bytes).
  virtual Result<size_t> read(std::span<uint8_t> buf, bool& eof) = 0;
};

class ImageMounterClient {
 public:
  explicit ImageMounterClient(ServiceConnPtr conn) : conn_(std::move(conn)) {}

  ServiceConn& conn() { return *conn_; }

  Result<bool> IsDevModeEnabled();
  // The signatures of the mounted images of that type; empty when none.
  Result<std::vector<Bytes>> ListImages(std::string_view imageType);
  Status MountDeveloperImage(const std::string& imagePath);
  Status UnmountDeveloperImage();
  Status MountPersonalizedImage(const std::string& bundleFolder, uint64_t ecid);

  // Settings: where the ticket comes from, the signer's pauses, the time limits.
  SignerOptions signerOptions;
  BackoffFunc signerBackoff;
  ImageMounterTimeouts timeouts;

  // Steps, public for tests.
  Result<plist::ValuePtr> sendMounterCommand(const plist::ValuePtr& request);
  Result<Bytes> receiveMounterReply();
  Status requestImageUpload(std::string_view imageType, const Bytes& signature, uint64_t size);
  Result<int64_t> uploadImage(ImageReader& reader, int64_t total);
  std::string readMounterErrorReply();
  Status waitUploadComplete(std::string_view expectedStatus);
  Status mountImageCommand(std::string_view imageType, const Bytes& signature);
  Result<PersonalizationIds> queryPersonalizationIdentifiers();
  Result<Bytes> queryPersonalizationNonce();
  Status mountPersonalizedCommand(const Bytes& ticket, const Bytes& trustCache);

 private:
  ServiceConnPtr conn_;
};

bool isTimeoutError(const Error& err);
// The signature bytes (image path + ".signature") and the image size.
Result<std::pair<Bytes, int64_t>> readImageSignature(const std::string& imagePath);
// A file of the bundle named by the manifest (cleaned, kept inside the folder) or by a candidate name.
Result<std::string> findPersonalizedImageFiles(const std::string& folder, std::string_view relPath,
                                               const std::vector<std::string_view>& candidates);
bool fileExists(const std::string& path);

Result<std::unique_ptr<ImageMounterClient>> newImageMounterClient(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<ImageMounterClient>> newImageMounterClient(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
