// Scripts the backend runs in the page. They are only ever one fixed runtime function applied to
// one JSON string literal, built by the JSON encoder: no page script is pasted together from text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrax::shell {

// The page runtime's entry points for replies and events.
inline constexpr const char* kReplyFunction = "window._tovrax.callback(";
inline constexpr const char* kEventFunction = "window._tovrax.event(";

// JSON text safe inside a script: U+2028 and U+2029, which end a line in older JavaScript, are
// written as escapes.
std::string jsonForScript(const nlohmann::ordered_json& v);

// kReplyFunction + JSON string of the reply object's JSON text + ");".
std::string replyScript(const nlohmann::ordered_json& reply);
// kEventFunction + JSON string of {"name": name, "data": [values...]} + ");".
std::string eventScript(const std::string& name, const nlohmann::ordered_json& values);

// The reply for a finished call: {"callbackid", "result"} or {"callbackid", "error"}.
nlohmann::ordered_json successReply(const std::string& callId, nlohmann::ordered_json result);
nlohmann::ordered_json errorReply(const std::string& callId, const std::string& error);

// The inverse of replyScript/eventScript for transports that carry scripts as data (the browser
// transport's page decodes them this way instead of evaluating them): the function prefix and the
// decoded JSON text, or none when the script is not of either form.
struct ScriptCall {
  std::string function;  // kReplyFunction or kEventFunction
  std::string payload;   // the JSON text passed to it
};
std::optional<ScriptCall> parseScript(const std::string& script);

}  // namespace tovrax::shell
