// Client of the device's configuration-profile service: list, install and remove profiles, one
// request and one reply per operation; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/stream.h"
#include "plist/value.h"
#include "services/profiles_protocol.h"

namespace tovrax {

struct DeviceHandle;

struct ProfileInfo {
  std::string Identifier;
  std::string Description;
  bool IsActive = false;
  std::string PayloadDescription;
  std::string PayloadDisplayName;
  std::string PayloadUUID;
  uint64_t PayloadVersion = 0;
  bool PayloadRemovalDisallowed = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("Identifier", &ProfileInfo::Identifier),
                      rec::field("Description", &ProfileInfo::Description),
                      rec::field("IsActive", &ProfileInfo::IsActive),
                      rec::field("PayloadDescription", &ProfileInfo::PayloadDescription),
                      rec::field("PayloadDisplayName", &ProfileInfo::PayloadDisplayName),
                      rec::field("PayloadUUID", &ProfileInfo::PayloadUUID),
                      rec::field("PayloadVersion", &ProfileInfo::PayloadVersion),
                      rec::field("PayloadRemovalDisallowed", &ProfileInfo::PayloadRemovalDisallowed)};
  }
};

class ProfileServiceClient {
 public:
  explicit ProfileServiceClient(StreamPtr stream) : stream_(std::move(stream)) {}
  Status Close() { return stream_->close(); }

  Result<std::vector<ProfileInfo>> List();
  // Empty bytes fail before anything is sent.
  Status Install(ByteView profile);
  Status Remove(std::string_view identifier);

  Result<plist::ValuePtr> profileServiceRequest(const plist::ValuePtr& request);

 private:
  StreamPtr stream_;
};

// The start of the error text of an install the device refused; the translator knows it.
inline constexpr std::string_view kProfileInstallRefusedText = "profile service: install refused";
// The longest part of the device's own refusal text taken into an error text.
inline constexpr size_t kMaxRefusalText = 512;
// The device's first description of why it refused a request ("" when it gave none).
std::string profileRefusalText(const plist::ValuePtr& reply);

// True when the reply's "Status" is the acknowledged word.
bool checkProfileStatus(const plist::ValuePtr& reply);
// The records of a list reply.
Result<std::vector<ProfileInfo>> parseProfileList(const plist::ValuePtr& reply);

Result<std::unique_ptr<ProfileServiceClient>> newProfileServiceClient(const Context& ctx, const DeviceHandle* device);
Result<std::unique_ptr<ProfileServiceClient>> newProfileServiceClient(const Context& ctx, const DeviceHandle& device);

}  // namespace tovrax
