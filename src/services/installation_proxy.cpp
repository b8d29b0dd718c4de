#include "services/installation_proxy.h"

#include "device/framing.h"
#include "device/manager.h"

namespace tovrax {

using plist::Value;
using plist::ValuePtr;
namespace ip = instproxy;

std::string AppRecord::DisplayName() const {
  if (!displayName.empty()) return displayName;
  if (!bundleName.empty()) return bundleName;
  return bundleIdentifier;
}

std::string AppRecord::Version() const { return shortVersion.empty() ? bundleVersion : shortVersion; }

bool AppRecord::Debuggable() const {
  if (!entitlements) return false;
  auto v = entitlements->get(ip::kEntitlementGetTaskAllow);
  return v && v->isBoolean() && v->boolValue();
}

Result<AppRecord> appRecordFromDict(const ValuePtr& dict) {
  if (!dict) return AppRecord{};
  // Through the binary form and back, so the record sees exactly what a decoded reply would give.
  auto bytes = marshalPlistTree(dict, PlistBodyBinary);
  if (!bytes) return fail(std::move(bytes).error());
  AppRecord rec;
  if (auto st = unmarshalPlist(*bytes, rec); !st) return fail(std::move(st).error());
  rec.raw = dict;
  return rec;
}

Result<std::vector<AppRecord>> appRecordsFromDicts(const std::vector<ValuePtr>& dicts) {
  std::vector<AppRecord> out;
  out.reserve(dicts.size());
  for (const auto& d : dicts) out.push_back(TRY(appRecordFromDict(d)));
  return out;
}

InstallProxyClient::InstallProxyClient(StreamPtr stream) : stream_(std::move(stream)) {}

Status InstallProxyClient::Close() { return stream_->close(); }

namespace {

template <class Reply>
Result<Reply> readReply(Stream& s) {
  auto body = PlistFramer::Decode(s);
  if (!body) return fail(wrap("installation proxy: read reply", std::move(body).error()));
  Reply r;
  if (auto st = unmarshalPlist(*body, r); !st) return fail(wrap("installation proxy: decode reply", std::move(st).error()));
  return r;
}

Error deviceError(std::string_view command, const std::string& text) {
  return Error("installation proxy: " + std::string(command) + " failed: " + text);
}

}  // namespace

Result<std::vector<AppRecord>> InstallProxyClient::installProxyBrowseLoop(
    const Context& ctx, std::string_view applicationType, bool fileSharingOnly,
    const std::vector<std::string_view>& attributes) {
  std::lock_guard lock(mu_);
  std::vector<ValuePtr> attrs;
  for (auto a : attributes) attrs.push_back(Value::string(std::string(a)));
  auto options = Value::dict({
      {ip::kOptReturnAttributes, Value::array(std::move(attrs))},
      {ip::kOptApplicationType, applicationType.empty() ? nullptr : Value::string(std::string(applicationType))},
      {ip::kOptShowLaunchProhibitedApps, true},
  });
  auto req = Value::dict({{ip::kKeyCommand, ip::kCommandBrowse}, {ip::kKeyClientOptions, options}});
  if (auto st = PlistFramer::EncodeTree(*stream_, req); !st)
    return fail(wrap("installation proxy: send browse request", std::move(st).error()));

  std::vector<AppRecord> records;
  for (;;) {
    if (ctx.done()) return fail(ctx.err().error());
    auto page = TRY(readReply<InstallProxyBrowsePage>(*stream_));
    if (!page.Error.empty()) return fail(deviceError(ip::kCommandBrowse, page.Error));
    auto recs = appRecordsFromDicts(page.CurrentList);
    if (!recs) return fail(wrap("installation proxy: convert app list", std::move(recs).error()));
    for (auto& r : *recs) records.push_back(std::move(r));
    if (page.Status == ip::kStatusComplete) break;
  }
  if (fileSharingOnly) {
    std::vector<AppRecord> kept;
    for (auto& r : records)
      if (r.fileSharingEnabled) kept.push_back(std::move(r));
    records = std::move(kept);
  }
  return records;
}

Result<std::vector<AppRecord>> InstallProxyClient::Browse(const Context& ctx, std::string_view applicationType,
                                                          bool fileSharingOnly) {
  std::vector<std::string_view> attrs(ip::kBrowseAttributes.begin(), ip::kBrowseAttributes.end());
  return installProxyBrowseLoop(ctx, applicationType, fileSharingOnly, attrs);
}

Result<std::vector<AppRecord>> InstallProxyClient::BrowseDiskUsage(const Context& ctx,
                                                                   std::string_view applicationType) {
  std::vector<std::string_view> attrs(ip::kDiskUsageAttributes.begin(), ip::kDiskUsageAttributes.end());
  return installProxyBrowseLoop(ctx, applicationType, false, attrs);
}

Result<AppRecord> InstallProxyClient::Lookup(const Context& ctx, std::string_view bundleId) {
  std::lock_guard lock(mu_);
  auto options = Value::dict({{ip::kOptBundleIDs, Value::array({std::string(bundleId)})}});
  auto req = Value::dict({{ip::kKeyCommand, ip::kCommandLookup}, {ip::kKeyClientOptions, options}});
  if (auto st = PlistFramer::EncodeTree(*stream_, req); !st)
    return fail(wrap("installation proxy: send lookup request", std::move(st).error()));
  for (;;) {
    if (ctx.done()) return fail(ctx.err().error());
    auto reply = TRY(readReply<InstallProxyLookupReply>(*stream_));
    if (!reply.Error.empty()) return fail(deviceError(ip::kCommandLookup, reply.Error));
    if (reply.Status != ip::kStatusComplete) continue;
    ValuePtr entry = reply.LookupResult ? reply.LookupResult->get(bundleId) : nullptr;
    if (!entry) return fail(errAppNotFound);
    auto rec = appRecordFromDict(entry);
    if (!rec) return fail(wrap("installation proxy: convert app", std::move(rec).error()));
    if (rec->bundleIdentifier.empty()) return fail(errAppNotFound);
    return std::move(*rec);
  }
}

Status InstallProxyClient::Uninstall(const Context& ctx, std::string_view bundleId) {
  std::lock_guard lock(mu_);
  auto req = Value::dict({{ip::kKeyCommand, ip::kCommandUninstall},
                          {ip::kKeyApplicationIdentifier, std::string(bundleId)},
                          {ip::kKeyClientOptions, Value::emptyDict()}});
  if (auto st = PlistFramer::EncodeTree(*stream_, req); !st)
    return fail(wrap("installation proxy: send uninstall request", std::move(st).error()));
  for (;;) {
    if (ctx.done()) return ctx.err();
    auto reply = TRY(readReply<InstallProxyStatusReply>(*stream_));
    if (!reply.Error.empty()) return fail(deviceError(ip::kCommandUninstall, reply.Error));
    if (reply.Status == ip::kStatusComplete) return ok();
  }
}

Result<std::unique_ptr<InstallProxyClient>> newInstallProxyClient(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("installation proxy: no device given");
  auto conn = device->Dial(ctx, ip::kServiceName);
  if (!conn)
    return fail(wrap("installation proxy: start service " + std::string(ip::kServiceName), std::move(conn).error()));
  return std::make_unique<InstallProxyClient>(std::move(*conn));
}

Result<std::unique_ptr<InstallProxyClient>> newInstallProxyClient(const Context& ctx, const DeviceHandle& device) {
  return newInstallProxyClient(ctx, &device);
}

}  // namespace tovrax
