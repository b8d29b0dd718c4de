#include "shell/page_script.h"

#include <cstring>

namespace tovrax::shell {

std::string jsonForScript(const nlohmann::ordered_json& v) {
  // Invalid UTF-8 is replaced instead of failing the whole reply.
  std::string s = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. They can only occur inside JSON strings,
    // where the escape means the same character.
    if (i + 2 < s.size() && uint8_t(s[i]) == 0xE2 && uint8_t(s[i + 1]) == 0x80 &&
        (uint8_t(s[i + 2]) == 0xA8 || uint8_t(s[i + 2]) == 0xA9)) {
      out += uint8_t(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

namespace {
std::string callOf(const char* fn, const nlohmann::ordered_json& payload) {
  // The payload's JSON text, encoded once more as a JSON string literal.
  return std::string(fn) + jsonForScript(nlohmann::ordered_json(jsonForScript(payload))) + ");";
}
}  // namespace

std::string replyScript(const nlohmann::ordered_json& reply) { return callOf(kReplyFunction, reply); }

std::string eventScript(const std::string& name, const nlohmann::ordered_json& values) {
  return callOf(kEventFunction, nlohmann::ordered_json{{"name", name}, {"data", values}});
}

nlohmann::ordered_json successReply(const std::string& callId, nlohmann::ordered_json result) {
  return nlohmann::ordered_json{{"callbackid", callId}, {"result", std::move(result)}};
}

nlohmann::ordered_json errorReply(const std::string& callId, const std::string& error) {
  return nlohmann::ordered_json{{"callbackid", callId}, {"error", error}};
}

std::optional<ScriptCall> parseScript(const std::string& script) {
  for (const char* fn : {kReplyFunction, kEventFunction}) {
    size_t n = std::strlen(fn);
    if (script.size() < n + 2 || script.compare(0, n, fn) != 0 || script.compare(script.size() - 2, 2, ");") != 0)
      continue;
    auto literal = nlohmann::ordered_json::parse(script.substr(n, script.size() - n - 2), nullptr, false);
    if (!literal.is_string()) return std::nullopt;
    return ScriptCall{fn, literal.get<std::string>()};
  }
  return std::nullopt;
}

}  // namespace tovrax::shell
