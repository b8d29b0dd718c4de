/*
 * Turns replies of the device-information channel into typed results, using converters that other
 * services' clients can share. A service method makes a blocking call, checks the shape of the
 * first payload value and copies the data out of the local reply. The converters come in two
 * kinds: the optional ones report a mismatch as an empty value, and the require functions turn it
 * into an error naming the key. How strictly an empty or misshapen reply is treated differs from
 * method to method.
 */
#include "dtx/device_info.h"

#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

namespace p = protocol;

namespace {

const DtxValue* lookup(const plist::ArchiveDict& d, std::string_view key) {
  auto it = d.find(std::string(key));
  return it == d.end() ? nullptr : &it->second;
}

std::string shown(const DtxValue* v) { return v ? archiveValueText(*v) : std::string("absent"); }

// Tries the types in order through a comma fold and keeps the first that matches; once out is set,
// later types leave it unchanged. Empty means the value holds none of them.
template <class... T>
std::optional<int64_t> signedOf(const DtxValue& v) {
  std::optional<int64_t> out;
  ((out = out ? out : (v.get<T>() ? std::optional<int64_t>(static_cast<int64_t>(*v.get<T>())) : std::nullopt)), ...);
  return out;
}
template <class... T>
std::optional<uint64_t> unsignedOf(const DtxValue& v) {
  std::optional<uint64_t> out;
  ((out = out ? out : (v.get<T>() ? std::optional<uint64_t>(static_cast<uint64_t>(*v.get<T>())) : std::nullopt)), ...);
  return out;
}
std::optional<int64_t> anySigned(const DtxValue& v) {
  return signedOf<int8_t, int16_t, int32_t, int64_t, signed char>(v);
}
std::optional<uint64_t> anyUnsigned(const DtxValue& v) { return unsignedOf<uint8_t, uint16_t, uint32_t, uint64_t>(v); }

}  // namespace

// Signed types are tried first, so a negative integer ends here as empty and never reaches the
// real-number branch. For example, int32 7 gives 7, int32 -1 gives nothing and double 3.9 gives 3.
std::optional<uint64_t> toUint64(const DtxValue& v) {
  if (auto s = anySigned(v)) {
    if (*s < 0) return std::nullopt;
    return static_cast<uint64_t>(*s);
  }
  if (auto u = anyUnsigned(v)) return u;
  std::optional<double> d;
  if (auto* f = v.get<float>()) d = *f;
  else if (auto* g = v.get<double>()) d = *g;
  // The negated comparison matters: comparisons with NaN are false, so a plain "less than zero"
  // test would let NaN through to the cast.
  if (!d || !(*d >= 0)) return std::nullopt;  // negative or NaN
  // Beyond the unsigned range the value saturates rather than being undefined.
  if (*d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(*d);
}

std::optional<double> toFloat64(const DtxValue& v) {
  if (auto s = anySigned(v)) return static_cast<double>(*s);
  if (auto u = anyUnsigned(v)) return static_cast<double>(*u);
  if (auto* f = v.get<float>()) return static_cast<double>(*f);
  if (auto* g = v.get<double>()) return *g;
  return std::nullopt;
}

// Negative numbers fail toUint64 and take the second path: -2.7 is empty there, then toFloat64
// gives -2.7 and the cast gives -2. A result of 0 can therefore mean a real zero or a value that
// is not a number.
int64_t dictNumber(const DtxValue& v) {
  if (auto u = toUint64(v)) return static_cast<int64_t>(*u);
  if (auto f = toFloat64(v)) return static_cast<int64_t>(*f);
  return 0;
}

// A missing key and an unconvertible value share one error; its text ends in "absent" for the
// first and in the value's own text for the second.
Result<uint64_t> requireUint64(const plist::ArchiveDict& d, std::string_view key) {
  const DtxValue* v = lookup(d, key);
  if (v)
    if (auto u = toUint64(*v)) return *u;
  return fail("key " + std::string(key) + ": not an unsigned integer: " + shown(v));
}

Result<double> requireFloat64(const plist::ArchiveDict& d, std::string_view key) {
  const DtxValue* v = lookup(d, key);
  if (v)
    if (auto f = toFloat64(*v)) return *f;
  return fail("key " + std::string(key) + ": not a number: " + shown(v));
}

// Returns a copy, so the result stays valid after the source dictionary is gone.
Result<plist::ArchiveDict> requireDict(const plist::ArchiveDict& d, std::string_view key) {
  const DtxValue* v = lookup(d, key);
  if (!v) return fail("key " + std::string(key) + ": missing");
  if (!v->asDict()) return fail("key " + std::string(key) + ": not a dictionary: " + archiveValueText(*v));
  return *v->asDict();
}

// A dictionary with none of the known keys still yields a record of defaults, so the output is
// shorter than the input only by the values that are not dictionaries. A negative pid does not
// convert and leaves Pid at 0.
std::vector<ProcessInfo> processInfoList(const DtxValues& values) {
  std::vector<ProcessInfo> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    const plist::ArchiveDict* d = v.asDict();
    if (!d) continue;
    ProcessInfo pi;
    if (auto* x = lookup(*d, p::kProcIsApplication); x && x->get<bool>()) pi.IsApplication = *x->get<bool>();
    if (auto* x = lookup(*d, p::kProcName); x && x->asString()) pi.Name = *x->asString();
    if (auto* x = lookup(*d, p::kProcPid))
      if (auto u = toUint64(*x)) pi.Pid = *u;
    if (auto* x = lookup(*d, p::kProcRealAppName); x && x->asString()) pi.RealAppName = *x->asString();
    if (auto* x = lookup(*d, p::kProcStartDate); x && x->get<plist::ArchivedDate>())
      pi.StartDate = *x->get<plist::ArchivedDate>();
    out.push_back(std::move(pi));
  }
  return out;
}

// Exactly one value is required; both an empty reply and one with extra values are errors.
Result<plist::ArchiveDict> replyDictionary(const DtxMessage& reply) {
  if (reply.payload.size() != 1)
    return fail("device info: expected one reply value, got " + std::to_string(reply.payload.size()));
  const plist::ArchiveDict* d = reply.payload[0].asDict();
  if (!d) return fail("device info: reply is not a dictionary: " + archiveValueText(reply.payload[0]));
  return *d;
}

// The dispatcher takes the connection as a weak reference, so the channel it serves does not keep
// the connection alive through it. The session's connection member is a plain pointer, so devTools
// must outlive any use of it.
Result<DeviceInfoServicePtr> openDeviceInfoService(DevToolsConnection& devTools) {
  auto s = std::make_unique<DeviceInfoService>();
  s->connection = &devTools;
  s->channel = TRY_CTX("open device info service",
                       devTools.RequestChannel(p::kServiceDeviceInfo,
                                               std::make_shared<DtxDefaultDispatcher>(devTools.Conn())));
  return s;
}

// A reply without values counts as an empty list, but a first value of another type is an error.
// Values after the first are ignored.
Result<std::vector<ProcessInfo>> DeviceInfoService::ProcessList() {
  auto reply = TRY(channel->MethodCall(p::kSelRunningProcesses));
  if (reply.payload.empty()) return std::vector<ProcessInfo>{};
  const DtxValues* list = reply.payload[0].asList();
  if (!list) return fail("device info: process list is not a list: " + archiveValueText(reply.payload[0]));
  return processInfoList(*list);
}

Result<plist::ArchiveDict> DeviceInfoService::HardwareInformation() {
  auto reply = TRY(channel->MethodCall(p::kSelHardwareInformation));
  return replyDictionary(reply);
}

Result<plist::ArchiveDict> DeviceInfoService::NetworkInformation() {
  auto reply = TRY(channel->MethodCall(p::kSelNetworkInformation));
  return replyDictionary(reply);
}

// Stricter than ProcessList: a reply without values is an error here, and the selector in the text
// tells which of the two attribute queries failed.
Result<DtxValues> DeviceInfoService::attributeList(std::string_view selector) {
  auto reply = TRY(channel->MethodCall(selector));
  if (reply.payload.empty()) return fail("device info: " + std::string(selector) + ": empty reply");
  const DtxValues* list = reply.payload[0].asList();
  if (!list) return fail("device info: " + std::string(selector) + ": not a list: " + archiveValueText(reply.payload[0]));
  return *list;
}

Result<DtxValues> DeviceInfoService::SysmonSystemAttributes() { return attributeList(p::kSelSysmonSystemAttributes); }
Result<DtxValues> DeviceInfoService::SysmonProcessAttributes() { return attributeList(p::kSelSysmonProcessAttributes); }

// Only a failed call is an error. An empty reply or one that is not a list gives an empty result,
// which a caller cannot tell from an empty directory, and entries that are not strings are
// dropped.
Result<std::vector<std::string>> DeviceInfoService::DirectoryListingForPath(const std::string& path) {
  auto reply = TRY(channel->MethodCall(p::kSelDirectoryListing, {DtxValue(path)}));
  std::vector<std::string> out;
  if (reply.payload.empty() || !reply.payload[0].asList()) return out;
  for (const auto& v : *reply.payload[0].asList())
    if (const std::string* s = v.asString()) out.push_back(*s);
  return out;
}

}  // namespace tovrax::dtx
