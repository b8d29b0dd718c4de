#include "backup/device_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/error_texts.h"
#include "backup/backup_protocol.h"
#include "backup/handlers.h"
#include "device/framing.h"
#include "device/manager.h"
#include "plist/plist.h"

namespace tovrax::backup {
namespace {

using plist::Value;
using plist::ValuePtr;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// The debug log's destination, fixed at first use; null when the log is off.
FILE* debugFile() {
  static FILE* f = [] {
    const char* v = std::getenv(std::string(proto::kDebugEnv).c_str());
    std::string target = debugLogTarget(v ? v : "");
    if (target.empty()) return static_cast<FILE*>(nullptr);
    if (target == "stderr") return stderr;
    FILE* out = openDebugLogFile(target);
    return out ? out : stderr;
  }();
  return f;
}

std::string describeValue(const ValuePtr& v) {
  if (!v) return "null";
  switch (v->kind()) {
    case plist::Kind::String: return "\"" + v->str() + "\"";
    case plist::Kind::Integer:
      return v->isSigned() ? std::to_string(static_cast<int64_t>(v->bits())) : std::to_string(v->bits());
    case plist::Kind::Real: return std::to_string(v->realValue());
    case plist::Kind::Boolean: return v->boolValue() ? "true" : "false";
    case plist::Kind::Data: return "<" + std::to_string(v->bytes().size()) + " bytes>";
    case plist::Kind::Array: {
      std::string s = "[";
      for (size_t i = 0; i < v->items().size(); ++i) s += (i ? ", " : "") + describeValue(v->items()[i]);
      return s + "]";
    }
    case plist::Kind::Dict: {
      std::string s = "{";
      for (size_t i = 0; i < v->keys().size(); ++i)
        s += (i ? ", " : "") + v->keys()[i] + ": " + describeValue(v->values()[i]);
      return s + "}";
    }
    default: return std::string(v->typeName());
  }
}

std::string describeList(const std::vector<ValuePtr>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + describeValue(items[i]);
  return s + "]";
}

Error finalStatusError(int64_t code, std::string description) {
  Error e(app::mobileBackupErrorText(code, description));
  e.attach(BackupStatusError{code, std::move(description)});
  return e;
}

}  // namespace

// ---- debug log ----

std::string debugLogTarget(std::string_view switchValue) {
  std::string v = trim(switchValue);
  if (v.empty()) return "";
  std::string l = lower(v);
  if (l == "1" || l == "true" || l == "stderr") return "stderr";
  return v;
}

FILE* openDebugLogFile(const std::string& path) {
  // The exchange names the device, its apps and its files: for the user's eyes only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* out = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!out) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::setvbuf(out, nullptr, _IOLBF, 0);
  return out;
}

bool debugLogOn() { return debugFile() != nullptr; }

void backupDebugf(const char* fmt, ...) {
  FILE* f = debugFile();
  if (!f) return;
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(f, "[backup] %s\n", line);
}

// ---- buffered reads ----

BufferedStream::BufferedStream(StreamPtr inner, size_t capacity) : inner_(std::move(inner)), buf_(capacity) {}

Result<size_t> BufferedStream::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    // A large read bypasses the buffer: file data is copied once.
    if (out.size() >= buf_.size()) return inner_->read(out);
    size_t n = TRY(inner_->read(buf_));
    if (n == 0) return size_t{0};
    pos_ = 0;
    end_ = n;
  }
  size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- connection ----

DeviceLinkConn::DeviceLinkConn(StreamPtr stream, std::string localDir, std::string deviceId)
    : reader_(std::move(stream)), localDir_(std::move(localDir)), deviceId_(std::move(deviceId)) {
  handlers_.emplace(proto::kCreateDirectory, handleCreateDirectory);
  handlers_.emplace(proto::kUploadFiles, handleUploadFiles);
  handlers_.emplace(proto::kGetFreeDiskSpace, handleGetFreeDiskSpace);
  handlers_.emplace(proto::kMoveItems, handleMoveItems);
  handlers_.emplace(proto::kMoveFiles, handleMoveItems);
  handlers_.emplace(proto::kRemoveItems, handleRemoveItems);
  handlers_.emplace(proto::kRemoveFiles, handleRemoveItems);
  handlers_.emplace(proto::kDownloadFiles, handleDownloadFiles);
  handlers_.emplace(proto::kContentsOfDirectory, handleContentsOfDirectory);
  handlers_.emplace(proto::kCopyItem, handleCopyItem);
  handlers_.emplace(proto::kPurgeDiskSpace, handleUnsupportedRequest);
}

Result<std::unique_ptr<DeviceLinkConn>> DeviceLinkConn::open(const Context& ctx, const DeviceHandle& handle,
                                                             std::string localDir) {
  auto conn = handle.Dial(ctx, proto::kServiceName);
  if (!conn) {
    if (conn.error().is(errNoServiceDialer)) return fail(std::move(conn).error());
    return fail(wrap("start backup service", std::move(conn).error()));
  }
  return std::make_unique<DeviceLinkConn>(std::move(*conn), std::move(localDir), handle.UDID);
}

Result<ValuePtr> DeviceLinkConn::receive() {
  auto body = PlistFramer::Decode(reader_);
  if (!body) return fail(wrap("receive device-link message", std::move(body).error()));
  auto tree = plist::DecodePlistTree(*body);
  if (!tree) return fail(wrap("receive device-link message", std::move(tree).error()));
  return std::move(*tree);
}

Status DeviceLinkConn::sendRaw(const ValuePtr& message) {
  auto st = PlistFramer::EncodeTree(writer(), message);
  if (!st) return fail(wrap("send device-link message", std::move(st).error()));
  return ok();
}

Status DeviceLinkConn::send(const ValuePtr& payload) {
  return sendRaw(Value::array({proto::kProcessMessage, payload}));
}

Status DeviceLinkConn::versionExchange() {
  if (auto first = receive(); !first) return fail(wrap("version exchange", std::move(first).error()));
  TRY_CTX("version exchange",
          sendRaw(Value::array({proto::kVersionExchange, proto::kVersionsOk, proto::kSupportedVersions.back()})));
  ValuePtr ready = TRY_CTX("version exchange", receive());
  ValuePtr first = ready && ready->isArray() ? ready->at(0) : nullptr;
  if (!first || !first->isString() || first->str() != proto::kDeviceReady)
    return fail("version exchange: the device is not ready: " + describeValue(ready));
  return ok();
}

Status DeviceLinkConn::hello() {
  std::vector<ValuePtr> versions;
  for (double v : proto::kSupportedVersions) versions.push_back(Value::real(v));
  TRY_CTX("hello", send(Value::dict({{proto::kKeyMessageName, proto::kHello},
                                      {proto::kKeySupportedVersions, Value::array(std::move(versions))}})));
  ValuePtr reply = TRY_CTX("hello", receive());
  if (!reply || !reply->isArray() || reply->size() < 2)
    return fail("hello: the reply is not a message: " + describeValue(reply));
  ValuePtr body = reply->at(1);
  if (!body->isDict()) return fail("hello: the reply holds no dictionary: " + describeValue(reply));
  int64_t code = errorCodeOf(body);
  if (code != 0) return fail(wrap("hello", finalStatusError(code, body->getString(proto::kKeyErrorDescription))));
  return ok();
}

Status DeviceLinkConn::sendStatusResponse(uint64_t code, std::string_view text, ValuePtr value) {
  if (text.empty()) text = proto::kEmptyParameter;
  if (!value) value = Value::array(std::vector<ValuePtr>{});
  return sendRaw(Value::array({proto::kStatusResponse, Value::unsignedInteger(code), text, std::move(value)}));
}

Result<ValuePtr> DeviceLinkConn::messageLoop(const ProgressFunc& progress) {
  uint64_t count = 0;
  for (;;) {
    auto msg = receive();
    if (!msg) {
      backupDebugf("read error after %llu messages: %s", static_cast<unsigned long long>(count),
                   msg.error().what());
      return fail(std::move(msg).error());
    }
    if (!*msg || !(*msg)->isArray() || (*msg)->size() == 0) continue;
    const auto& items = (*msg)->items();
    std::string name = items[0]->isString() ? items[0]->str() : "";
    if (debugLogOn())
      backupDebugf("message %s (%zu elements): %s", name.c_str(), items.size(),
                   describeList(describeMessage(items)).c_str());
    if (progress && std::find(proto::kProgressMessages.begin(), proto::kProgressMessages.end(), name) !=
                        proto::kProgressMessages.end())
      if (auto p = messageProgress(name, items)) progress(*p);
    ++count;

    if (name == proto::kFinalStatus) {
      ValuePtr body = items.size() > 1 ? items[1] : nullptr;
      if (!body || !body->isDict()) return fail("device-link: malformed final status: " + describeValue(*msg));
      int64_t code = errorCodeOf(body);
      backupDebugf("final status %lld after %llu messages", static_cast<long long>(code),
                   static_cast<unsigned long long>(count));
      if (code == 0 || (!uploadFilter.empty() && code == proto::kCodePartialSuccess))
        return body->get(proto::kKeyContent);
      ValuePtr desc = body->get(proto::kKeyErrorDescription);
      return fail(finalStatusError(code, desc && desc->isString() ? desc->str() : ""));
    }
    auto h = handlers_.find(name);
    if (h != handlers_.end()) {
      TRY(h->second(*this, items));
      continue;
    }
    TRY(sendStatusResponse(0, "", nullptr));
  }
}

Result<Bytes> DeviceLinkConn::readFrameString(size_t cap) {
  uint8_t hdr[4];
  TRY(readFull(reader_, hdr));
  uint32_t n = Cursor(ByteView(hdr, 4)).be32();
  if (n == 0) return Bytes{};
  if (n > cap) return fail("device-link frame: name of " + std::to_string(n) + " bytes exceeds the limit of " +
                           std::to_string(cap));
  return readExactly(reader_, n);
}

// ---- helpers ----

std::optional<double> messageProgress(std::string_view name, const std::vector<ValuePtr>& message) {
  auto inRange = [](const ValuePtr& v) { return v && v->isReal() && v->realValue() > 0 && v->realValue() <= 100; };
  size_t preferred = name == proto::kProgressAtElement2 ? 2 : 3;
  if (preferred < message.size() && inRange(message[preferred])) return message[preferred]->realValue();
  for (size_t i = 1; i < message.size(); ++i)
    if (inRange(message[i])) return message[i]->realValue();
  return std::nullopt;
}

int64_t errorCodeOf(const ValuePtr& dict) {
  ValuePtr v = dict ? dict->get(proto::kKeyErrorCode) : nullptr;
  if (!v || !v->isInteger()) return 0;
  return static_cast<int64_t>(v->bits());
}

std::vector<ValuePtr> describeMessage(const std::vector<ValuePtr>& message) {
  std::vector<ValuePtr> out;
  out.reserve(message.size());
  for (const auto& v : message) {
    if (v && v->isData()) {
      out.push_back(Value::string("<data " + std::to_string(v->bytes().size()) + " bytes>"));
    } else if (v && v->isArray() && v->size() > 8) {
      std::vector<ValuePtr> first(v->items().begin(), v->items().begin() + 8);
      out.push_back(Value::string("<array of " + std::to_string(v->size()) + ": " + describeList(first) + " ...>"));
    } else if (v && v->isString() && v->str().size() > 200) {
      out.push_back(Value::string(v->str().substr(0, 200) + "...(cut)"));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace tovrax::backup
