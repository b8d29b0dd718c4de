// Binary XPC messages: a wrapper header, an optional payload header and one root dictionary.
// A pure codec: it opens nothing and keeps no state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"

namespace tovrax::xpc {

inline const Sentinel errBadMagic{"xpc: bad magic"};
inline const Sentinel errUnsupportedVersion{"xpc: unsupported payload version"};
inline const Sentinel errUnknownType{"xpc: unknown object type"};
inline const Sentinel errUnsupportedType{"xpc: unsupported type"};
inline const Sentinel errMalformed{"xpc: malformed message"};

using Uuid = std::array<uint8_t, 16>;
// Nanoseconds since 1970-01-01T00:00:00Z.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct FileTransfer {
  uint64_t transferId = 0;
  uint64_t size = 0;
  bool operator==(const FileTransfer&) const = default;
};

struct Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;

// One XPC object. The empty alternative is null.
struct Value {
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, Date, Bytes, std::string, Uuid,
                               Array, Dict, FileTransfer>;
  Variant v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int32_t i) : v(int64_t{i}) {}
  Value(int64_t i) : v(i) {}
  Value(long long i) : v(int64_t(i)) {}
  Value(uint32_t u) : v(uint64_t{u}) {}
  Value(uint64_t u) : v(u) {}
  Value(unsigned long long u) : v(uint64_t(u)) {}
  Value(float f) : v(double{f}) {}
  Value(double d) : v(d) {}
  Value(Date d) : v(d) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Uuid u) : v(u) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Dict d) : v(std::move(d)) {}
  Value(FileTransfer f) : v(f) {}
  // Any sequence of encodable elements becomes an array.
  template <class T>
  Value(const std::vector<T>& xs) : v(Array(xs.begin(), xs.end())) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  // Member of a dictionary, or null when this is no dictionary or has no such key.
  const Value* find(const std::string& key) const;
  // The kind's name, used in errors ("dictionary", "string", ...).
  const char* kindName() const;

  bool operator==(const Value&) const = default;
};

struct Message {
  uint32_t flags = 0;
  uint64_t messageId = 0;
  std::optional<Dict> body;
};

// Encodes one object into `out`.
Status encodeXpcObject(ByteWriter& out, const Value& value);
// Decodes one object from the cursor; fails on truncation, unknown tags and excessive nesting.
Result<Value> decodeXpcObject(Cursor& in);

// The bytes of a whole message, as two pieces: the header (24 or 32 bytes) and the encoded body (may be empty).
struct EncodedMessage {
  Bytes header;
  Bytes body;
};
Result<EncodedMessage> encodeXpcMessage(uint32_t flags, uint64_t messageId, const std::optional<Dict>& body);

// Writes a message: the header in one write, then the body in a second one (a RemoteXPC stream turns
// each write into one DATA frame).
Status writeXpcMessage(Stream& out, uint32_t flags, uint64_t messageId, const std::optional<Dict>& body);
// Reads one message; bytes after the root object inside the body are ignored.
Result<Message> readXpcMessage(Stream& in);

}  // namespace tovrax::xpc
