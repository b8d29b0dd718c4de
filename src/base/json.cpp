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

// A member whose value was refused keeps a discarded placeholder (the parser drops refused
// elements of arrays, but not of objects): take those out. The tree is at most maxDepth deep.
void dropDiscarded(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (it->is_discarded()) {
        it = j.erase(it);
      } else {
        dropDiscarded(*it);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) dropDiscarded(e);
  }
}

}  // namespace

Result<Json> parseCut(std::string_view text, size_t maxDepth, bool& cut) {
  cut = false;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
  // The callback's depth counts the containers around the event: an array or object that starts
  // at depth maxDepth would be the (maxDepth + 1)th level. Refused containers are never filled,
  // and the parser itself keeps its nesting on the heap.
  Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        static_cast<size_t>(depth) >= maxDepth) {
      cut = true;
      return false;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), keep);
    if (j.is_discarded()) j = nullptr;
    if (cut) dropDiscarded(j);
    return j;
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

Result<Json> parse(std::string_view text) {
  bool cut = false;
  Json j = TRY(parseCut(text, kMaxDepth, cut));
  if (cut) return fail(errTooDeep);
  return j;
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
