// Class encoders and decoders of the archived classes, and their text forms.
#include "plist/archived_classes.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <typeindex>

#include "plist/archive_internal.h"
#include "plist/archive_protocol.h"

namespace tovrax::plist {

namespace ap = archive_protocol;
using namespace archive_detail;

// ---------------------------------------------------------------------------------------------
// Text forms

ArchivedDate archivedDateFromReferenceSeconds(double seconds) {
  // Milliseconds since 1970, truncated toward zero; the nanosecond count must fit the clock.
  double ms = seconds * 1000.0 + ap::kReferenceDateUnixSeconds * 1000.0;
  constexpr double kMaxMs = 9.2e12;  // about year 2262, the end of a 64-bit nanosecond clock
  // The finite test is needed because both comparisons are false for NaN, and casting NaN or an
  // out-of-range double to an integer is undefined. At the limit, 9.2e12 ms is 9.2e18 ns, just
  // under the 64-bit maximum of about 9.22e18.
  if (!std::isfinite(ms) || ms > kMaxMs || ms < -kMaxMs)
    trap("NS.time " + std::to_string(seconds) + " is outside the representable dates");
  // The cast drops the part below a millisecond: 0.0015 seconds after the reference date keeps 1
  // ms.
  auto whole = static_cast<int64_t>(ms);
  return ArchivedDate{SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::milliseconds(whole)))};
}

std::string ArchivedDate::String() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // -1500000000 ns gives -1 and -500000000, which become -2 seconds and 500000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm{};
  // localtime_r fills the caller's struct, so concurrent calls do not share a result buffer; it
  // also supplies the offset and zone name used below.
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    // Padded to nine digits so that leading zeros survive: 1000000 ns becomes 001000000 and then
    // 001.
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, or both the hours and the minutes would carry it: -12600 seconds
  // prints as -0330.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, off / 3600, (off / 60) % 60);
  out += buf;
  out += tm.tm_zone ? tm.tm_zone : "";
  return out;
}

namespace {

// The text of an entry of an error's user info ("" when absent).
std::string describeEntry(const ArchiveDict& info, std::string_view key) {
  auto it = info.find(std::string(key));
  return it == info.end() ? std::string() : archiveValueText(it->second);
}

// An underlying ArchivedError formats itself with Error(), so a chain of errors is written out one
// inside the next.
std::string underlyingErrorText(const ArchiveValue& v) {
  if (auto* e = v.get<ArchivedError>()) return e->Error();
  if (auto* e = v.get<tovrax::Error>()) return e->text();
  return archiveValueText(v);
}

}  // namespace

// Domain D, code 4, description Lost and failure reason no link give: Lost (Error Domain=D
// Code=4): no link. The description counts as soon as its key is present; the other parts are
// added when their text is not empty.
std::string ArchivedError::Error() const {
  static const ArchiveDict kEmpty;
  const ArchiveDict& info = userInfo ? *userInfo : kEmpty;
  std::string out;
  std::string code = std::to_string(errorCode);
  if (auto it = info.find(std::string(ap::kErrorDescriptionKey)); it != info.end())
    out = archiveValueText(it->second) + " (Error Domain=" + domain + " Code=" + code + ")";
  else
    out = "Error Domain=" + domain + " Code=" + code;
  if (std::string reason = describeEntry(info, ap::kErrorFailureReasonKey); !reason.empty()) out += ": " + reason;
  if (std::string note = describeEntry(info, ap::kErrorRecoverySuggestionKey); !note.empty())
    out += " (" + note + ")";
  if (auto it = info.find(std::string(ap::kErrorUnderlyingKey)); it != info.end())
    if (std::string under = underlyingErrorText(it->second); !under.empty()) out += "; underlying error: " + under;
  return out;
}

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string ArchivedUUID::String() const {
  // uuidText takes exactly 16 bytes, while a decoded identifier may have another length because
  // decodeUuid does not check it.
  if (bytes.size() != 16) return hex(bytes.data(), bytes.size());
  std::array<uint8_t, 16> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return uuidText(a);
}

// The groups take 4, 2, 2, 2 and 6 bytes, so the offsets 0, 4, 6, 8 and 10 cover all 16.
std::string uuidText(const std::array<uint8_t, 16>& b) {
  const uint8_t* p = b.data();
  return hex(p, 4) + "-" + hex(p + 4, 2) + "-" + hex(p + 6, 2) + "-" + hex(p + 8, 2) + "-" + hex(p + 10, 6);
}

std::array<uint8_t, 16> newRandomUuid() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled; another error leaves it.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < b.size()) {
    // No getrandom: the library's source of the same kernel pool.
    std::random_device rd;
    // Overwrites all 16 bytes, including those getrandom had already delivered.
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // The high nibble of byte 6 becomes 4, so 0xab turns into 0x4b; below, the top two bits of byte
  // 8 become 10, so 0xff turns into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

ArchivedUUID newArchivedUUID() {
  auto b = newRandomUuid();
  return ArchivedUUID{Bytes(b.begin(), b.end())};
}

// ---------------------------------------------------------------------------------------------
// Encoders

namespace {

// The pointer is not checked. Each caller is registered in registerClassEncoders under the type it
// asks for here, and a mismatch there would dereference null.
template <class T>
const T& held(const ArchiveValue& v) {
  return *v.get<T>();
}

Result<uint64_t> encodeNull(const ArchiveValue&, ObjectTable& table) {
  return appendClassedObject(table, newClassRecord({ap::kNullClass, ap::kBaseClass}));
}

// The bytes are stored in the object itself, not as a table entry of their own.
Result<uint64_t> encodeUuid(const ArchiveValue& v, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, newClassRecord({ap::kUuidClass, ap::kBaseClass}));
  table.set(n, ap::kUuidBytesKey, Value::data(held<ArchivedUUID>(v).bytes));
  return n;
}

Result<uint64_t> encodeUrl(const ArchiveValue& v, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, newClassRecord({ap::kUrlClass, ap::kBaseClass}));
  uint64_t text = table.append(Value::string(std::string(ap::kFileUrlPrefix) + held<ArchivedURL>(v).path));
  // References are table indexes, so the path string is appended before it is linked. Index 0 is
  // the archive's null object and stands for no base.
  table.setUid(n, ap::kUrlBaseKey, 0);
  table.setUid(n, ap::kUrlRelativeKey, text);
  return n;
}

Result<uint64_t> encodeArray(const ArchiveValue& v, ObjectTable& table) {
  return encodeArchiveArray(held<ArchivedArray>(v).values, table);
}

Result<uint64_t> encodeDerivedArray(const ArchiveValue& v, ObjectTable& table) {
  return encodeArchiveDerivedArray(held<ArchivedDerivedArray>(v).values, table);
}

Result<uint64_t> encodeSet(const ArchiveValue& v, ObjectTable& table) {
  return encodeArchiveSet(held<ArchivedSet>(v).objects, table);
}

Result<uint64_t> encodeStrings(const ArchiveValue& v, ObjectTable& table) {
  return encodeArchiveStrings(held<std::vector<std::string>>(v), table);
}

Result<uint64_t> encodeDictionary(const ArchiveValue& v, ObjectTable& table) {
  return encodeArchiveDictionary(
      held<ArchivedDictionary>(v).dict, table,
      newClassRecord({ap::kMutableDictionaryClass, ap::kDictionaryClass, ap::kBaseClass}));
}

Result<uint64_t> encodeCapabilities(const ArchiveValue& v, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, newClassRecord({ap::kCapabilitiesClass, ap::kBaseClass}));
  uint64_t dict = TRY(encodeGenericDictionary(held<ArchivedCapabilities>(v).capabilitiesDictionary, table));
  table.setUid(n, ap::kCapabilitiesKey, dict);
  return n;
}

}  // namespace

void archive_detail::registerClassEncoders(ValueEncoderTable& t) {
  t[typeid(ArchivedNull)] = encodeNull;
  t[typeid(ArchivedDictionary)] = encodeDictionary;
  t[typeid(ArchivedArray)] = encodeArray;
  t[typeid(ArchivedDerivedArray)] = encodeDerivedArray;
  t[typeid(ArchivedSet)] = encodeSet;
  t[typeid(ArchivedUUID)] = encodeUuid;
  t[typeid(ArchivedURL)] = encodeUrl;
  t[typeid(std::vector<std::string>)] = encodeStrings;
  t[typeid(ArchivedCapabilities)] = encodeCapabilities;
}

// ---------------------------------------------------------------------------------------------
// Decoders

namespace {

// An unsigned integer stored in the object itself.
uint64_t unsignedAt(const Value& object, std::string_view key) {
  ValuePtr v = object.get(key);
  if (!v || !v->isInteger() || v->isSigned())
    trap("entry \"" + std::string(key) + "\" is not an unsigned integer but " + describeNode(v));
  return v->bits();
}

// Shared body of the tap message decoders: key names the member with the dictionary's UID and
// Message fixes the result type. A dictionary that cannot be decoded leaves the optional empty and
// still yields a message.
template <class Message>
ArchiveValue decodeMessage(const Value& object, Unarchiver& u, std::string_view key) {
  uint64_t uid = u.uidAt(object, key);
  u.entryAt(uid);
  return Message{u.decodeDictionaryLeniently(uid)};
}

ArchiveValue decodeTapMessage(const Value& o, Unarchiver& u) {
  return decodeMessage<ArchivedTapMessage1>(o, u, ap::kTapMessageKey);
}
ArchiveValue decodeTapStatusMessage(const Value& o, Unarchiver& u) {
  return decodeMessage<ArchivedTapMessage2>(o, u, ap::kTapStatusMessageKey);
}
ArchiveValue decodeKTraceTapMessage(const Value& o, Unarchiver& u) {
  return decodeMessage<ArchivedTapMessage3>(o, u, ap::kKTraceTapMessageKey);
}
ArchiveValue decodeActivityTraceTapMessage(const Value& o, Unarchiver& u) {
  return decodeMessage<ArchivedTapMessage4>(o, u, ap::kActivityTraceTapMessageKey);
}
ArchiveValue decodeSysmonTapMessage(const Value& o, Unarchiver& u) {
  return decodeMessage<ArchivedTapMessage5>(o, u, ap::kSysmonTapMessageKey);
}

ArchiveValue decodeClusterInfo(const Value& o, Unarchiver&) {
  return ArchivedClusterInfo{unsignedAt(o, ap::kClusterIdKey), unsignedAt(o, ap::kClusterFlagsKey)};
}

// Code and domain are required and trap when they have the wrong type, while a user info
// dictionary that cannot be decoded just leaves userInfo empty.
ArchiveValue decodeError(const Value& o, Unarchiver& u) {
  ArchivedError e;
  e.errorCode = unsignedAt(o, ap::kErrorCodeKey);
  const ValuePtr& domain = u.refAt(o, ap::kErrorDomainKey);
  if (!domain->isString()) trap("error domain is " + describeNode(domain));
  e.domain = domain->str();
  uint64_t info = u.uidAt(o, ap::kErrorUserInfoKey);
  u.entryAt(info);
  e.userInfo = u.decodeDictionaryLeniently(info);
  return e;
}

ArchiveValue decodeDate(const Value& o, Unarchiver&) {
  ValuePtr t = o.get(ap::kDateTimeKey);
  // A 32-bit real is refused as well; range and NaN are checked in
  // archivedDateFromReferenceSeconds.
  if (!t || !t->isReal() || !t->isWide()) trap("NS.time is not a 64-bit real but " + describeNode(t));
  return archivedDateFromReferenceSeconds(t->realValue());
}

ArchiveValue decodeNull(const Value&, Unarchiver&) { return ArchivedNull{}; }

// Yields plain Bytes instead of a record, and empty Bytes when the member is missing or is not
// data.
ArchiveValue decodePlainData(const Value& o, Unarchiver&) {
  ValuePtr d = o.get(ap::kDataKey);
  return d && d->isData() ? d->bytes() : Bytes{};
}

// A rectangle that is not a string leaves the text empty, but the special number must be an
// unsigned integer.
ArchiveValue decodeValue(const Value& o, Unarchiver& u) {
  ArchivedValue v;
  const ValuePtr& rect = u.refAt(o, ap::kValueRectKey);
  if (rect->isString()) v.nsRectval = rect->str();
  v.nsSpecial = unsignedAt(o, ap::kValueSpecialKey);
  return v;
}

ArchiveValue decodeUuid(const Value& o, Unarchiver&) {
  ValuePtr b = o.get(ap::kUuidBytesKey);
  if (!b || !b->isData()) trap("NS.uuidbytes is not data but " + describeNode(b));
  return ArchivedUUID{b->bytes()};
}

// A missing member, one that is not a UID, or a dictionary that cannot be decoded gives an empty
// capability set instead of an error.
ArchiveValue decodeCapabilities(const Value& o, Unarchiver& u) {
  ArchivedCapabilities c;
  ValuePtr ref = o.get(ap::kCapabilitiesKey);
  if (ref && ref->isUid())
    if (auto dict = u.decodeDictionaryLeniently(ref->bits())) c.capabilitiesDictionary = std::move(*dict);
  return c;
}

}  // namespace

// Keyed by the archived class name. Two names share decodeTapMessage, so a heartbeat message comes
// out as the same type as an ordinary tap message.
void archive_detail::registerClassDecoders(ClassDecoderTable& t) {
  t[std::string(ap::kTapMessageClass)] = decodeTapMessage;
  t[std::string(ap::kTapHeartbeatMessageClass)] = decodeTapMessage;
  t[std::string(ap::kTapStatusMessageClass)] = decodeTapStatusMessage;
  t[std::string(ap::kKTraceTapMessageClass)] = decodeKTraceTapMessage;
  t[std::string(ap::kActivityTraceTapMessageClass)] = decodeActivityTraceTapMessage;
  t[std::string(ap::kSysmonTapMessageClass)] = decodeSysmonTapMessage;
  t[std::string(ap::kClusterInfoClass)] = decodeClusterInfo;
  t[std::string(ap::kErrorClass)] = decodeError;
  t[std::string(ap::kDateClass)] = decodeDate;
  t[std::string(ap::kNullClass)] = decodeNull;
  t[std::string(ap::kPlainDataClass)] = decodePlainData;
  t[std::string(ap::kValueClass)] = decodeValue;
  t[std::string(ap::kUuidClass)] = decodeUuid;
  t[std::string(ap::kCapabilitiesClass)] = decodeCapabilities;
}

}  // namespace tovrax::plist
