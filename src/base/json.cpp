#include "base/json.h"

#include "base/log.h"

namespace tovrax::json {

void logEncodeFailure(const Error& e) { log::warn("json encode failed", {{"error", e}}); }

namespace detail {

void raise(Error e) { throw Raise{std::move(e)}; }

std::string kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

void mismatch(const Json& j, const std::string& type, const Where& w) {
  std::string where = w.record.empty() ? "value" : "field " + w.record + w.path;
  raise(Error("json: cannot unmarshal " + kindOf(j) + " into " + where + " of type " + type, errTypeMismatch));
}

Where member(const Where& w, std::string_view key) {
  Where out = w;
  out.path += ".";
  out.path += key;
  return out;
}

double floatForJson(float f) {
  char buf[32];
  for (int prec = 1; prec <= 9; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  return std::strtod(buf, nullptr);
}

}  // namespace detail

namespace {

// Deepest nesting of arrays and objects, ignoring brackets inside strings.
size_t nestingDepth(std::string_view s) {
  size_t depth = 0, most = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') most = std::max(most, ++depth);
    else if ((c == ']' || c == '}') && depth) --depth;
  }
  return most;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
  if (nestingDepth(text) > 1000) return fail("json: exceeded max depth");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string m = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (!m.empty() && m[0] == '[') {
      size_t close = m.find("] ");
      if (close != std::string::npos) m = m.substr(close + 2);
    }
    return fail("json: " + m);
  }
}

std::string dumps(const Json& j, const DumpOptions& o) {
  std::string raw = j.dump(o.indent, o.indentChar, false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // These bytes occur only inside strings in JSON text, so replacing them keeps the text valid.
    if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (o.escapeHtml && c == '<') {
      out += "\\u003c";
    } else if (o.escapeHtml && c == '>') {
      out += "\\u003e";
    } else if (o.escapeHtml && c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tovrax::json
