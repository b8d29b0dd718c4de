// The answer of every bound method (status, data, raw error text) and the translation of any
// error into a failure answer with a message in the current UI language.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace tovrax::app {

struct ResultEnvelope {
  int status = 0;                  // 0 success, 1 failure
  nlohmann::ordered_json data;     // the result, or the user-facing text of a failure
  std::string error;               // the raw error text of a failure, else empty

  static constexpr auto fields() {
    return std::tuple{
        rec::field("Status", &ResultEnvelope::status),
        rec::field("Data", &ResultEnvelope::data),
        rec::field("Error", &ResultEnvelope::error),
    };
  }

  // {"Status":..,"Data":..,"Error":..}, always all three, in this order.
  nlohmann::ordered_json toJson() const { return json::encode(*this); }
  std::string dump() const { return toJson().dump(); }
};

// The success answer; data null when the method only acts.
ResultEnvelope success(nlohmann::ordered_json data = nullptr);

// One rule of the translator: the first rule whose pattern occurs in the error text (plain,
// case-sensitive substring) gives the message id shown.
struct ErrorRule {
  std::string_view pattern;
  std::string_view messageId;
};
std::span<const ErrorRule> errorRules();

// The failure answer of an error: Status 1, Data the localized message of the first matching
// rule (or Localize of the whole text when none matches), Error the error's full text.
ResultEnvelope TranslateError(const Error& err);
// The failure answer when no error value is at hand: empty text.
ResultEnvelope TranslateError();
// The same on a bare error text.
ResultEnvelope translateErrorText(std::string_view text);

// The answer of a bound method that is not built yet ("BackupService.ReadUnbackAccounts"); the
// dispatch answers it too for routes to such methods, so the page sees one failure either way.
ResultEnvelope pendingFailure(std::string_view qualifiedMethod);
// The failure answer, translated, when the tree path a page gave is no tree (checkTreeRoot: empty,
// relative, the root folder, no folder, longer than the path limit); none for a tree. Every bound
// reader and export of a tree, and every backup method that takes one, asks this first, before any
// work on the path. The answer never repeats the path.
std::optional<ResultEnvelope> refuseTreeRoot(std::string_view root);
// The same for a further path argument of a call (checkPathText).
std::optional<ResultEnvelope> refusePathArgument(std::string_view path);

// A method's answer from its result: success with the value, or the translated failure.
template <class T>
ResultEnvelope envelopeOf(const Result<T>& r) {
  if (!r) return TranslateError(r.error());
  if constexpr (std::is_void_v<T>)
    return success();
  else
    return success(nlohmann::ordered_json(*r));
}

}  // namespace tovrax::app
