// The web-view shell's own messages: logged through the process log, and a failed bound call
// reported here is turned into an error reply so the page's pending call does not wait for ever.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tovrax::shell {

// A bound call that the shell could not dispatch is reported as
// kFailedCallPrefix + call JSON + " -> " + error text.
inline constexpr std::string_view kFailedCallPrefix = "bound call failed: ";
// Failures that the shell has already answered itself begin with this; they are only logged.
inline constexpr std::string_view kAnsweredByShell = "answered by the shell: ";
// The record message of every shell record, and of Fatal's.
inline constexpr std::string_view kShellLogName = "webview";
inline constexpr std::string_view kShellFatalName = "webview fatal error";
// Longest message logged whole; longer ones are cut and get "...".
inline constexpr size_t kShellMessageLimit = 1000;

struct FailedCall {
  std::string callId;
  std::string error;
};

// The call id and error text of a failed-call report, or none when the text is no such report,
// names no call id, or is a failure the shell answered itself.
std::optional<FailedCall> parseFailedCallReport(std::string_view text);

// The text as logged: at most kShellMessageLimit bytes, then "..." when it was longer.
std::string cutShellMessage(std::string_view text);

class ShellLogger {
 public:
  // Runs a reply script in the page that made the call. Empty while there is no window context.
  using ReplySender = std::function<void(const std::string& callId, const std::string& script)>;

  ShellLogger() = default;
  explicit ShellLogger(ReplySender send) : send_(std::move(send)) {}
  void setReplySender(ReplySender send) { send_ = std::move(send); }

  // The lowest level the shell passes on (the start-up hook raises it to error); Trace and Debug
  // are debug, Print and Info info, Warning warn, Error and Fatal error.
  void setLevel(log::Level level) { level_ = level; }

  void Print(std::string_view text);
  void Trace(std::string_view text);
  void Debug(std::string_view text);
  void Info(std::string_view text);
  void Warning(std::string_view text);
  void Error(std::string_view text);
  void Fatal(std::string_view text);

 private:
  bool passes(log::Level l) const { return int(l) >= int(level_.load()); }
  ReplySender send_;
  std::atomic<log::Level> level_{log::Level::debug};
};

}  // namespace tovrax::shell
