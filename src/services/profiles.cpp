#include "services/profiles.h"

#include "device/framing.h"
#include "device/manager.h"
#include "services/reply_text.h"

namespace tovrax {

using plist::Value;
using plist::ValuePtr;
namespace pr = profiles;

Result<ValuePtr> ProfileServiceClient::profileServiceRequest(const ValuePtr& request) {
  TRY_CTX("profile service: send request", PlistFramer::EncodeTree(*stream_, request));
  auto body = TRY_CTX("profile service: read reply", PlistFramer::Decode(*stream_));
  return unmarshalPlistMap(body);
}

bool checkProfileStatus(const ValuePtr& reply) {
  return reply && reply->getString(pr::kKeyStatus) == pr::kStatusAcknowledged;
}

namespace {

void setString(const ValuePtr& d, std::string_view key, std::string& out) {
  auto v = d->get(key);
  if (v && v->isString()) out = v->str();
}
void setBool(const ValuePtr& d, std::string_view key, bool& out) {
  auto v = d->get(key);
  if (v && v->isBoolean()) out = v->boolValue();
}
ValuePtr dictOrNull(const ValuePtr& d, std::string_view key) {
  auto v = d ? d->get(key) : nullptr;
  return v && v->isDict() ? v : nullptr;
}

}  // namespace

std::string profileRefusalText(const ValuePtr& reply) {
  auto chain = reply ? reply->get(pr::kKeyErrorChain) : nullptr;
  if (!chain || !chain->isArray()) return "";
  for (const auto& link : chain->items()) {
    if (!link || !link->isDict()) continue;
    auto d = link->get(pr::kKeyLocalizedDescription);
    if (d && d->isString() && !d->str().empty()) return d->str().substr(0, kMaxRefusalText);
  }
  return "";
}

Result<std::vector<ProfileInfo>> parseProfileList(const ValuePtr& reply) {
  auto ids = reply->get(pr::kKeyOrderedIdentifiers);
  if (!ids) return fail("profile service: list reply without identifiers: " + replyText(reply));
  if (!ids->isArray()) return fail("profile service: identifier list is not an array: " + replyText(ids));
  auto manifest = dictOrNull(reply, pr::kKeyProfileManifest);
  auto metadata = dictOrNull(reply, pr::kKeyProfileMetadata);
  std::vector<ProfileInfo> out;
  out.reserve(ids->size());
  for (const auto& item : ids->items()) {
    if (!item->isString()) continue;
    ProfileInfo p;
    p.Identifier = item->str();
    if (auto m = dictOrNull(manifest, p.Identifier)) {
      setString(m, pr::kManifestDescription, p.Description);
      setBool(m, pr::kManifestIsActive, p.IsActive);
    }
    if (auto m = dictOrNull(metadata, p.Identifier)) {
      setString(m, pr::kMetaPayloadDescription, p.PayloadDescription);
      setString(m, pr::kMetaPayloadDisplayName, p.PayloadDisplayName);
      setString(m, pr::kMetaPayloadUUID, p.PayloadUUID);
      setBool(m, pr::kMetaPayloadRemovalDisallowed, p.PayloadRemovalDisallowed);
      auto v = m->get(pr::kMetaPayloadVersion);
      // Unsigned, else signed converted (a negative value keeps its bit pattern, as a cast would).
      if (v && v->isInteger()) p.PayloadVersion = v->bits();
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<ProfileInfo>> ProfileServiceClient::List() {
  auto reply = TRY(profileServiceRequest(Value::dict({{pr::kKeyRequestType, pr::kRequestGetProfileList}})));
  return parseProfileList(reply);
}

Status ProfileServiceClient::Install(ByteView profile) {
  if (profile.empty()) return fail("profile service: empty profile");
  auto reply = TRY(profileServiceRequest(Value::dict(
      {{pr::kKeyRequestType, pr::kRequestInstallProfile}, {pr::kKeyPayload, Bytes(profile.begin(), profile.end())}})));
  if (checkProfileStatus(reply)) return ok();
  // The device's own sentence is the detail the user can act on; the rest of the reply (domains,
  // codes) stays out of the text the page may show.
  std::string why = profileRefusalText(reply);
  return fail(std::string(kProfileInstallRefusedText) + (why.empty() ? "" : ": " + why));
}

Status ProfileServiceClient::Remove(std::string_view identifier) {
  auto reply = TRY(profileServiceRequest(
      Value::dict({{pr::kKeyRequestType, pr::kRequestRemoveProfile}, {pr::kKeyProfileIdentifier, identifier}})));
  if (!checkProfileStatus(reply))
    return fail("profile service: remove \"" + std::string(identifier) + "\" failed: " + replyText(reply));
  return ok();
}

Result<std::unique_ptr<ProfileServiceClient>> newProfileServiceClient(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("profile service: no device given");
  auto conn = device->Dial(ctx, pr::kServiceName);
  if (!conn) return fail(wrap("profile service: start service", std::move(conn).error()));
  return std::make_unique<ProfileServiceClient>(std::move(*conn));
}

Result<std::unique_ptr<ProfileServiceClient>> newProfileServiceClient(const Context& ctx, const DeviceHandle& device) {
  return newProfileServiceClient(ctx, &device);
}

}  // namespace tovrax
