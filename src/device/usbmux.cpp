#include "device/usbmux.h"

#include <chrono>
#include <cstdlib>

#include "base/spawn.h"
#include "device/framing.h"
#include "device/usbmux_protocol.h"

namespace tovrax {

using plist::Value;
using plist::ValuePtr;

namespace {

constexpr auto kDialTimeout = std::chrono::milliseconds(1500);
constexpr auto kExchangeTimeout = std::chrono::seconds(10);

UsbmuxDeviceProperties propertiesFromPlist(const ValuePtr& p) {
  UsbmuxDeviceProperties out;
  if (!p || !p->isDict()) return out;
  out.ConnectionSpeed = p->getInt(usbmux::kKeyConnectionSpeed);
  out.ConnectionType = p->getString(usbmux::kKeyConnectionType);
  out.DeviceID = p->getUint(usbmux::kKeyDeviceID);
  out.LocationID = p->getInt(usbmux::kKeyLocationID);
  out.ProductID = p->getInt(usbmux::kKeyProductID);
  out.SerialNumber = p->getString(usbmux::kKeySerialNumber);
  return out;
}

ValuePtr request(std::string_view type) {
  return Value::dict({{usbmux::kKeyMessageType, type},
                      {usbmux::kKeyProgName, usbmux::kProgName},
                      {usbmux::kKeyClientVersionString, usbmux::kClientVersionString}});
}

// Adds keys to a request dictionary.
ValuePtr with(const ValuePtr& base, std::initializer_list<std::pair<std::string_view, plist::Item>> more) {
  std::vector<std::string> keys = base->keys();
  std::vector<ValuePtr> values = base->values();
  for (const auto& [k, v] : more) {
    keys.emplace_back(k);
    values.push_back(v.ptr());
  }
  return Value::dict(std::move(keys), std::move(values));
}

Status checkResult(const ValuePtr& reply, std::string_view what) {
  auto n = reply->get(usbmux::kKeyNumber);
  uint64_t code = n && n->asUint() ? *n->asUint() : 0;
  if (!n || !n->asUint()) return fail("usbmux: " + std::string(what) + ": reply carries no result number");
  if (code != usbmux::kResultOK)
    return fail("usbmux: " + std::string(what) + " failed with result " + std::to_string(code));
  return ok();
}

}  // namespace

UsbmuxDeviceEntry usbmuxEntryFromPlist(const ValuePtr& v) {
  UsbmuxDeviceEntry e;
  if (!v || !v->isDict()) return e;
  e.DeviceID = v->getUint(usbmux::kKeyDeviceID);
  e.MessageType = v->getString(usbmux::kKeyMessageType);
  e.Properties = propertiesFromPlist(v->get(usbmux::kKeyProperties));
  return e;
}

ValuePtr usbmuxPropertiesToPlist(const UsbmuxDeviceProperties& p) {
  return Value::dict({{usbmux::kKeyConnectionSpeed, p.ConnectionSpeed},
                      {usbmux::kKeyConnectionType, p.ConnectionType},
                      {usbmux::kKeyDeviceID, p.DeviceID},
                      {usbmux::kKeyLocationID, p.LocationID},
                      {usbmux::kKeyProductID, p.ProductID},
                      {usbmux::kKeySerialNumber, p.SerialNumber}});
}

std::string UsbmuxError::Error() const {
  std::string s = "usbmux: cannot reach the USB multiplexer daemon (";
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (i) s += ", ";
    s += attempts[i].address;
  }
  return s + ")";
}

std::string UsbmuxError::Detail() const {
  std::string s;
  for (const auto& a : attempts) {
    if (!s.empty()) s += "; ";
    s += a.address + ": " + a.error.text();
  }
  return s;
}

std::vector<std::string> usbmuxSocketAddress() {
  const char* env = std::getenv(usbmux::kSocketAddressEnv);
  if (env && *env) return {parseSocketAddress(env)};
  return {std::string(usbmux::kDefaultSocketAddress)};
}

std::string parseSocketAddress(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
  if (text.find(':') != std::string_view::npos) return "tcp://" + std::string(text);
  return "unix://" + std::string(text);
}

Result<StreamPtr> dialSocketAddress(const std::string& address) {
  size_t sep = address.find("://");
  if (sep == std::string::npos) return fail("usbmux: address without a scheme: " + address);
  std::string scheme = address.substr(0, sep), rest = address.substr(sep + 3);
  Context ctx = Context::background().withTimeout(kDialTimeout);
  if (scheme == "unix") return dialUnix(ctx, rest);
  if (scheme == "tcp") {
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return fail("usbmux: tcp address without a port: " + address);
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    std::string portText = rest.substr(colon + 1);
    unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || *end || port > 65535) return fail("usbmux: bad port in address: " + address);
    return dialTcp(ctx, host, static_cast<uint16_t>(port));
  }
  return fail("usbmux: unsupported address scheme \"" + scheme + "\"");
}

Result<StreamPtr> DialUsbmux(const std::string& address) {
  if (!address.empty()) return dialSocketAddress(parseSocketAddress(address));
  UsbmuxError ue;
  for (const auto& cand : usbmuxSocketAddress()) {
    auto s = dialSocketAddress(cand);
    if (s) return s;
    ue.attempts.push_back({cand, std::move(s).error()});
  }
  // The text ends with the address list; each attempt's own cause stays in the payload.
  return fail(Error::withPayload(ue.Error(), ue));
}

Status writeUsbmuxPacket(Stream& w, uint32_t tag, const ValuePtr& message) {
  Bytes payload = TRY(marshalPlistTree(message, PlistBodyXML));
  if (payload.size() > 0xFFFFFFFFull - usbmux::kHeaderSize)
    return fail("usbmux: payload of " + std::to_string(payload.size()) + " bytes is too long");
  ByteWriter h(usbmux::kHeaderSize);
  h.le32(static_cast<uint32_t>(usbmux::kHeaderSize + payload.size()))
      .le32(usbmux::kVersionPlist)
      .le32(usbmux::kMessageTypePlist)
      .le32(tag);
  TRY_CTX("usbmux: write header", w.write(h.view()));
  TRY_CTX("usbmux: write payload", w.write(payload));
  return ok();
}

Result<UsbmuxPacket> readUsbmuxPacket(Stream& r) {
  uint8_t hdr[usbmux::kHeaderSize];
  TRY_CTX("usbmux: read header", readFull(r, hdr));
  Cursor c(ByteView(hdr, sizeof hdr));
  UsbmuxPacket p;
  p.length = c.le32();
  p.version = c.le32();
  p.type = c.le32();
  p.tag = c.le32();
  if (p.length < usbmux::kHeaderSize) return fail("usbmux: packet length " + std::to_string(p.length) + " is too short");
  uint32_t body = p.length - usbmux::kHeaderSize;
  if (body > usbmux::kMaxPayload)
    return fail("usbmux: payload length " + std::to_string(body) + " exceeds the limit of " +
                std::to_string(usbmux::kMaxPayload));
  auto payload = readExactly(r, body);
  if (!payload) return fail(wrap("usbmux: read payload of " + std::to_string(body) + " bytes", std::move(payload).error()));
  p.payload = std::move(*payload);
  return p;
}

UsbmuxConn::UsbmuxConn(StreamPtr conn) : conn_(std::move(conn)) {}
UsbmuxConn::~UsbmuxConn() {
  if (conn_) conn_->close();
  if (shared_) shared_->close();
}

Stream* UsbmuxConn::stream() const { return conn_ ? conn_.get() : shared_.get(); }

Status UsbmuxConn::Close() {
  Stream* s = stream();
  if (!s) return ok();
  return s->close();
}

Result<ValuePtr> UsbmuxConn::usbmuxExchange(const ValuePtr& req) {
  Stream* s = stream();
  if (!s) return fail(Error(errClosed));
  uint32_t tag = ++tag_;
  TimePoint dl = deadline_ != noDeadline ? deadline_ : std::chrono::steady_clock::now() + kExchangeTimeout;
  (void)s->setDeadline(dl);
  struct Clear {
    Stream* s;
    ~Clear() { (void)s->setDeadline(noDeadline); }
  } clear{s};
  TRY(writeUsbmuxPacket(*s, tag, req));
  UsbmuxPacket p = TRY(readUsbmuxPacket(*s));
  if (p.tag != tag)
    return fail("usbmux: reply tag " + std::to_string(p.tag) + " does not match request tag " + std::to_string(tag));
  ValuePtr reply;
  TRY_CTX("usbmux: decode reply", unmarshalPlist(p.payload, reply));
  if (!reply || !reply->isDict()) return fail("usbmux: reply is not a dictionary");
  return reply;
}

Result<std::vector<UsbmuxDeviceEntry>> UsbmuxConn::ListDevices() {
  ValuePtr reply = TRY(usbmuxExchange(request(usbmux::kListDevices)));
  std::vector<UsbmuxDeviceEntry> out;
  if (auto list = reply->get(usbmux::kKeyDeviceList))
    for (const auto& item : list->items()) out.push_back(usbmuxEntryFromPlist(item));
  return out;
}

Result<Bytes> UsbmuxConn::ReadPairRecord(const std::string& udid) {
  ValuePtr reply = TRY(usbmuxExchange(with(request(usbmux::kReadPairRecord), {{usbmux::kKeyPairRecordID, udid}})));
  auto data = reply->get(usbmux::kKeyPairRecordData);
  if (!data || !data->asData() || data->asData()->empty()) return fail(errPairRecordDataEmpty);
  return *data->asData();
}

Status UsbmuxConn::DeletePairRecord(const std::string& udid) {
  ValuePtr reply =
      TRY(usbmuxExchange(with(request(usbmux::kDeletePairRecord), {{usbmux::kKeyPairRecordID, udid}})));
  return checkResult(reply, "delete pair record");
}

Result<StreamPtr> UsbmuxConn::ConnectDevice(uint32_t deviceId, uint16_t port) {
  uint16_t swapped = static_cast<uint16_t>((port << 8) | (port >> 8));
  ValuePtr req = with(request(usbmux::kConnect), {{usbmux::kKeyBundleID, usbmux::kBundleID},
                                                  {usbmux::kKeyLibUSBMuxVersion, usbmux::kLibUSBMuxVersion},
                                                  {usbmux::kKeyDeviceID, deviceId},
                                                  {usbmux::kKeyPortNumber, swapped}});
  ValuePtr reply = TRY(usbmuxExchange(req));
  TRY(checkResult(reply, "connect to port " + std::to_string(port)));
  if (!conn_) return fail("usbmux: connection is shared with a listener");
  return std::move(conn_);
}

Result<UsbmuxConn::Listening> UsbmuxConn::Listen(const Context& ctx) {
  ValuePtr req = with(request(usbmux::kListen),
                      {{usbmux::kKeyConnType, usbmux::kListenConnType},
                       {usbmux::kKeyLibUSBMuxVersion, static_cast<int64_t>(usbmux::kLibUSBMuxVersion)}});
  ValuePtr reply = TRY(usbmuxExchange(req));
  TRY(checkResult(reply, "listen"));
  if (conn_) shared_ = std::shared_ptr<Stream>(std::move(conn_));
  Listening l{std::make_shared<Chan<UsbmuxEvent>>(8), std::make_shared<Chan<Error>>(1)};
  std::shared_ptr<Stream> sock = shared_;
  auto events = l.events;
  auto errors = l.errors;
  spawn("usbmux-listener", [sock, events, errors, ctx] {
    // Cancelling makes the blocked read fail at once: a deadline long past.
    CancelHook watcher = ctx.onCancel([sock] { (void)sock->setReadDeadline(TimePoint{} + std::chrono::seconds(1)); });
    for (;;) {
      auto p = readUsbmuxPacket(*sock);
      if (!p) {
        errors->trySend(ctx.done() ? ctx.err().error() : std::move(p).error());
        break;
      }
      ValuePtr tree;
      auto st = unmarshalPlist(p->payload, tree);
      if (!st) {
        errors->trySend(wrap("usbmux: decode event", std::move(st).error()));
        break;
      }
      auto sent = events->send(usbmuxEntryFromPlist(tree), ctx);
      if (!sent) {
        errors->trySend(ctx.done() ? ctx.err().error() : std::move(sent).error());
        break;
      }
    }
    watcher.reset();
    errors->close();
    events->close();
  });
  return l;
}

}  // namespace tovrax
