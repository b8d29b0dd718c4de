// The two built-in message catalogues (English and Simplified Chinese), the process-wide UI
// language and the lookup every user-facing backend text goes through.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrax::app {

inline constexpr std::string_view kLanguageEnglish = "en-US";
inline constexpr std::string_view kLanguageChinese = "zh-CN";

struct CatalogueEntry {
  std::string_view id;
  std::string_view text;
};

// The catalogue tables, in catalogue order.
std::span<const CatalogueEntry> englishCatalogue();
std::span<const CatalogueEntry> chineseCatalogue();

// Checks that both catalogues hold the same ids in the same order, with no id twice and no empty
// id. Loading refuses catalogues that fail it (every lookup then answers its id).
Status checkCatalogues(std::span<const CatalogueEntry> english, std::span<const CatalogueEntry> chinese);

// True when the id is in the catalogue of the given language ("en-US" or "zh-CN").
bool catalogueHas(std::string_view language, std::string_view id);

// The text of the id in the current UI language; the id itself when the catalogue lacks it.
std::string Localize(std::string_view id);

// True exactly when the current UI language is "en-US".
bool IsEnglish();

// The current UI language ("zh-CN" until set).
std::string currentUiLanguage();

// Accepts exactly "en-US" or "zh-CN"; anything else is refused and changes nothing.
Status SetUiLanguage(std::string_view language);

// "zh-CN" for any tag starting with "zh" (any case), "en-US" for everything else.
std::string normalizeLanguageTag(std::string_view tag);

// The user's preferred locale as a BCP 47 tag ("zh-CN" from "zh_CN.UTF-8"), from the first
// non-empty of LC_ALL, LC_MESSAGES and LANG; none when all are unset. `getenv` is injectable.
std::optional<std::string> preferredLocale(const std::function<const char*(const char*)>& getenv = nullptr);

// Sets the UI language from the preferred locale; keeps the current one when there is none.
void detectUiLanguage(const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace tovrax::app
