#include "shell/shell_logger.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "shell/page_script.h"

namespace tovrax::shell {

namespace {

// Length of the JSON object at the start of `s` ('{' ... matching '}'), or 0 when there is none.
size_t jsonObjectLength(std::string_view s) {
  if (s.empty() || s[0] != '{') return 0;
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

void logShell(log::Level level, std::string_view msg, std::string_view text) {
  if (!log::enabled(level)) return;
  log::write(level, msg, {{"message", cutShellMessage(text)}});
}

}  // namespace

std::string cutShellMessage(std::string_view text) {
  if (text.size() <= kShellMessageLimit) return std::string(text);
  return std::string(text.substr(0, kShellMessageLimit)) + "...";
}

std::optional<FailedCall> parseFailedCallReport(std::string_view text) {
  if (text.substr(0, kFailedCallPrefix.size()) != kFailedCallPrefix) return std::nullopt;
  std::string_view rest = text.substr(kFailedCallPrefix.size());
  size_t n = jsonObjectLength(rest);
  if (n == 0) return std::nullopt;
  auto call = nlohmann::ordered_json::parse(rest.substr(0, n), nullptr, false);
  if (!call.is_object()) return std::nullopt;
  auto it = call.find("callbackID");
  if (it == call.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  std::string_view error = rest.substr(n);
  if (error.substr(0, 4) == " -> ") error.remove_prefix(4);
  if (error.substr(0, kAnsweredByShell.size()) == kAnsweredByShell) return std::nullopt;
  return FailedCall{it->get<std::string>(), std::string(error)};
}

void ShellLogger::Print(std::string_view text) {
  if (passes(log::Level::info)) logShell(log::Level::info, kShellLogName, text);
}
void ShellLogger::Trace(std::string_view text) {
  if (passes(log::Level::debug)) logShell(log::Level::debug, kShellLogName, text);
}
void ShellLogger::Debug(std::string_view text) {
  if (passes(log::Level::debug)) logShell(log::Level::debug, kShellLogName, text);
}
void ShellLogger::Info(std::string_view text) {
  if (passes(log::Level::info)) logShell(log::Level::info, kShellLogName, text);
}
void ShellLogger::Warning(std::string_view text) {
  if (passes(log::Level::warn)) logShell(log::Level::warn, kShellLogName, text);
}
void ShellLogger::Fatal(std::string_view text) {
  if (passes(log::Level::error)) logShell(log::Level::error, kShellFatalName, text);
}

void ShellLogger::Error(std::string_view text) {
  if (!passes(log::Level::error)) return;
  logShell(log::Level::error, kShellLogName, text);
  auto failed = parseFailedCallReport(text);
  if (!failed || !send_) return;
  std::string script;
  try {
    script = replyScript(errorReply(failed->callId, failed->error));
  } catch (const std::exception&) {
    return;  // not encodable: nothing is sent
  }
  send_(failed->callId, script);
}

}  // namespace tovrax::shell
