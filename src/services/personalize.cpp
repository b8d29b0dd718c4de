#include "services/personalize.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "plist/plist.h"
#include "services/personalize_protocol.h"

namespace tovrax {

using plist::Value;
using plist::ValuePtr;
namespace ps = personalize;

namespace {

// Manifests are a few hundred kilobytes; anything far above is not one.
constexpr size_t kManifestCap = 64u << 20;
// The signing service answers with a ticket of a few kilobytes.
constexpr size_t kReplyCap = 4u << 20;

std::string hexText(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string signingUrl(const SignerOptions& o) {
  if (!o.url.empty()) return o.url;
  if (const char* v = std::getenv(std::string(ps::kEnvSigningUrl).c_str()); v && *v) return v;
  return std::string(ps::kSigningUrl);
}

}  // namespace

std::pair<int64_t, Status> parseHexId(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t p; (p = s.find("0x")) != std::string::npos;) s.erase(p, 2);
  std::string what = "parse hexadecimal id \"" + std::string(text) + "\"";
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return {0, fail(what + ": invalid syntax")};
  const int64_t limit = neg ? 2147483648LL : 2147483647LL;
  int64_t v = 0;
  bool range = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return {0, fail(what + ": invalid syntax")};
    if (!range) {
      v = v * 16 + d;
      if (v > limit) range = true;
    }
  }
  if (range) return {neg ? INT32_MIN : INT32_MAX, fail(what + ": value out of range")};
  return {neg ? -v : v, ok()};
}

Result<int64_t> BuildIdentity::ApBoardID() const {
  auto [v, st] = parseHexId(apBoardIdText);
  if (!st) return fail(std::move(st).error());
  return v;
}

Result<int64_t> BuildIdentity::ApChipID() const {
  auto [v, st] = parseHexId(apChipIdText);
  if (!st) return fail(std::move(st).error());
  return v;
}

Result<BuildManifest> readBuildManifest(const std::string& path) {
  auto bytes = readFile(path, kManifestCap);
  if (!bytes) return fail(wrap("read build manifest " + path, std::move(bytes).error()));
  BuildManifest m;
  plist::PlistDecoder dec(*bytes);
  auto st = dec.Decode(m);
  if (!st) return fail(wrap("decode build manifest " + path, std::move(st).error()));
  return m;
}

Result<BuildIdentity> BuildManifest::findBuildIdentity(uint64_t boardId, uint64_t chipId) const {
  std::string ids = "board " + hexText(boardId) + ", chip " + hexText(chipId);
  if (boardId == 0 || chipId == 0) return fail("build identity: the device reported no identifiers (" + ids + ")");
  for (const auto& id : identities) {
    // An identity whose ids do not parse cannot be told to fit; it never matches.
    auto board = id.ApBoardID();
    if (!board || *board < 0 || static_cast<uint64_t>(*board) != boardId) continue;
    auto chip = id.ApChipID();
    if (!chip || *chip < 0 || static_cast<uint64_t>(*chip) != chipId) continue;
    return id;
  }
  return fail("build identity: none for " + ids);
}

ValuePtr buildSigningRequest(const BuildIdentity& identity, uint64_t boardId, uint64_t chipId, uint64_t auxId,
                             const ValuePtr& apEntries, const Bytes& nonce, uint64_t ecid) {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  keys.reserve(15);
  values.reserve(15);
  auto put = [&](std::string_view k, ValuePtr v) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == k) {
        values[i] = std::move(v);
        return;
      }
    keys.emplace_back(k);
    values.push_back(std::move(v));
  };
  // The board, chip and domain travel as signed integers, as the service reads them.
  put(ps::kApImg4Ticket, Value::boolean(true));
  put(ps::kBbTicket, Value::boolean(true));
  put(ps::kHostPlatformInfo, Value::string(std::string(ps::kHostPlatformMac)));
  put(ps::kVersionInfo, Value::string(std::string(ps::kVersionInfoValue)));
  put(ps::kApBoardId, Value::integer(static_cast<int64_t>(boardId)));
  put(ps::kApChipId, Value::integer(static_cast<int64_t>(chipId)));
  put(ps::kApEcid, Value::unsignedInteger(ecid));
  put(ps::kApNonce, Value::data(nonce));
  put(ps::kApProductionMode, Value::boolean(true));
  put(ps::kApSecurityDomain, Value::integer(static_cast<int64_t>(auxId)));
  put(ps::kApSecurityMode, Value::boolean(true));
  put(ps::kLoadableTrustCache, Value::dict({{ps::kDigest, identity.manifest.loadableTrustCache.digest},
                                            {ps::kEpro, true},
                                            {ps::kEsec, true},
                                            {ps::kTrusted, true}}));
  put(ps::kPersonalizedDmg, Value::dict({{ps::kDigest, identity.manifest.personalizedDmg.digest},
                                         {ps::kEpro, true},
                                         {ps::kEsec, true},
                                         {ps::kName, ps::kImageName},
                                         {ps::kTrusted, true}}));
  put(ps::kSepNonce, Value::data(Bytes(20, 0)));
  put(ps::kUidMode, Value::boolean(false));
  if (apEntries && apEntries->isDict())
    for (size_t i = 0; i < apEntries->keys().size(); ++i) put(apEntries->keys()[i], apEntries->values()[i]);
  return Value::dict(std::move(keys), std::move(values));
}

PersonalizationSigner::PersonalizationSigner(SignerOptions opts) : backoff(standardSigningBackoff), opts_(std::move(opts)) {}

Result<Bytes> PersonalizationSigner::requestSignedManifest(const BuildIdentity& identity, uint64_t boardId,
                                                           uint64_t chipId, uint64_t auxId, const ValuePtr& apEntries,
                                                           const Bytes& nonce, uint64_t ecid) const {
  auto req = buildSigningRequest(identity, boardId, chipId, auxId, apEntries, nonce, ecid);
  Bytes body;
  plist::BytesSink sink(body);
  plist::PlistEncoder enc(sink, plist::PlistFormat::Xml);
  enc.indent = "";
  enc.xmlVersion = "1.0";
  auto st = enc.encodeTree(req);
  if (!st) return fail(wrap("encode signing request", std::move(st).error()));
  return postSigningRequestWithRetry(opts_, body, backoff ? backoff : BackoffFunc(standardSigningBackoff));
}

void standardSigningBackoff(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(300 * attempt)); }

Result<Bytes> postSigningRequestDefault(const SignerOptions& client, const Bytes& body) {
  return postSigningRequestWithRetry(client, body, standardSigningBackoff);
}

bool isRetryableNetworkError(const Error& err) {
  if (err.is(errEOF) || err.is(errUnexpectedEOF)) return true;
  if (err.is(errTimeout) || err.is(errDeadlineExceeded)) return true;
  std::string t = err.text();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : ps::kRetryPhrases)
    if (t.find(p) != std::string::npos) return true;
  return false;
}

Result<Bytes> postSigningRequestWithRetry(const SignerOptions& client, const Bytes& body, const BackoffFunc& backoff) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto r = postSigningRequest(client, body);
    if (r) return r;
    if (!isRetryableNetworkError(r.error())) return r;
    log::debug("image signing: attempt failed", {{"attempt", attempt}, {"error", r.error()}});
    if (attempt >= kAttempts)
      return fail(wrap("image signing: " + std::to_string(kAttempts) + " attempts failed", std::move(r).error()));
    // Every attempt uses a fresh connection (closed after its response), so no idle one is left to close.
    if (backoff) backoff(attempt);
  }
}

Result<Bytes> postSigningRequest(const SignerOptions& client, const Bytes& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = signingUrl(client);
  req.headers.push_back(std::string(ps::kHeader));
  req.body = body;
  req.closeConnection = true;
  Bytes reply;
  long status = 0;
  HttpBodySink sink;
  sink.begin = [&](const HttpResponseHead& h) {
    status = h.status;
    return h.status == 200;
  };
  sink.data = [&](ByteView b) -> Status {
    if (reply.size() + b.size() > kReplyCap)
      return fail("image signing: reply larger than " + std::to_string(kReplyCap) + " bytes");
    reply.insert(reply.end(), b.begin(), b.end());
    return ok();
  };
  auto t = httpPerform(client.http, req, sink);
  if (!t) return fail(wrap("image signing request", std::move(t).error()));
  if (status != 200) return fail("image signing request: status code " + std::to_string(status));
  auto resp = parseSigningResponse(reply);
  if (!resp) return fail(wrap("image signing reply", std::move(resp).error()));
  if (resp->Status != 0)
    return fail("image signing: the service answered status " + std::to_string(resp->Status) + ": " + resp->Message);
  ValuePtr dict;
  auto [format, st] = plist::DecodePlistBytes(asBytes(resp->PlistText), dict);
  (void)format;
  if (!st) return fail(wrap("image signing reply: property list", std::move(st).error()));
  if (dict && dict->isDict())
    if (auto ticket = dict->get(ps::kTicketKey); ticket && ticket->isData()) return ticket->bytes();
  return fail("image signing reply holds no ticket");
}

namespace {

// The value after a field marker at `at`: up to the first "&" after it, and, when the ticket field
// follows the marker, never past the character before the ticket marker.
std::string fieldValue(std::string_view body, size_t at, size_t markerLen, size_t ticketPos) {
  size_t v = at + markerLen;
  size_t end = body.size();
  size_t amp = body.find('&', v);
  if (amp != std::string_view::npos) end = amp;
  if (ticketPos != std::string_view::npos && ticketPos > at) {
    size_t lim = ticketPos >= 1 ? ticketPos - 1 : 0;
    if (lim < v) lim = v;
    end = std::min(end, lim);
  }
  return std::string(body.substr(v, end - v));
}

}  // namespace

Result<SigningResponse> parseSigningResponse(ByteView bytes) {
  std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  SigningResponse r;
  size_t p = body.find(ps::kTicketField);
  if (p != std::string_view::npos) r.PlistText = std::string(body.substr(p + ps::kTicketField.size()));
  if (size_t s = body.find(ps::kStatusField); s != std::string_view::npos) {
    std::string value = fieldValue(body, s, ps::kStatusField.size(), p);
    char* end = nullptr;
    errno = 0;
    long long n = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
    bool okNum = !value.empty() && end && *end == '\0' && errno == 0 &&
                 (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-' || value[0] == '+');
    if (!okNum) return fail(wrap("status \"" + value + "\"", Error("invalid syntax")));
    r.Status = n;
  }
  if (size_t m = body.find(ps::kMessageField); m != std::string_view::npos)
    r.Message = fieldValue(body, m, ps::kMessageField.size(), p);
  return r;
}

}  // namespace tovrax
