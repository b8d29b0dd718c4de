// The device's end of the backup link, for scripted tests and the simulated backup service:
// framed property-list arrays, the device side of the handshake, host requests with their status
// responses, and the raw file-transfer frames of uploads and downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "plist/value.h"

namespace tovrax::fakes {

struct LinkStatus {
  uint64_t code = 0;
  std::string text;
  plist::ValuePtr value;
};

struct DownloadedFile {
  std::string name;
  Bytes data;
  bool ok = false;           // ended by the end frame
  std::string error;         // the error frame's text
  std::vector<uint32_t> frameLengths;  // lengths of the data frames, as sent
};

class LinkDevice {
 public:
  explicit LinkDevice(StreamPtr s) : s_(std::move(s)) {}
  Stream& stream() { return *s_; }
  Status close() { return s_->close(); }

  Status send(const plist::ValuePtr& message);
  Result<plist::ValuePtr> receive();
  // Version offer, the host's reply, device ready, then the hello and its reply with `helloCode`.
  Status handshake(int64_t helloCode = 0);
  // The payload of the host's next process message.
  Result<plist::ValuePtr> receiveRequest();
  Result<LinkStatus> receiveStatus();
  // A host-side request, then its status response (frames of uploads and downloads go between).
  Status request(std::vector<plist::ValuePtr> message);
  Status sendFinalStatus(int64_t code, std::string_view description, plist::ValuePtr content = nullptr);

  // Upload frames.
  Status frameString(std::string_view s);
  Status block(uint8_t code, ByteView payload);
  // One whole file: names, data blocks of `blockSize`, end frame.
  Status uploadFile(std::string_view deviceName, std::string_view hostName, ByteView data,
                    size_t blockSize = 1 << 20);
  Status endUpload() { return frameString(""); }

  // Reads the download frames up to the terminator.
  Result<std::vector<DownloadedFile>> readDownload(size_t cap = size_t{1} << 31);

 private:
  StreamPtr s_;
};

}  // namespace tovrax::fakes
