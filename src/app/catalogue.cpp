/*
 * Answers text lookups from two hash maps, built once from the entry tables, and holds the
 * language choice that picks between them. The first call to state() checks both tables and
 * installs the maps only if they agree. From then on the maps stay unchanged: a language switch
 * alters only the selection and the language tag, under the exclusive lock, while lookups take the
 * shared one. For the user's locale, detectUiLanguage passes the result of preferredLocale through
 * normalizeLanguageTag into SetUiLanguage.
 */
#include "app/catalogue.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace tovrax::app {
namespace {

using Catalogue = std::unordered_map<std::string_view, std::string_view>;

// Keys and values are views, not copies, so the characters behind the entry tables must live as
// long as the set is used.
struct CatalogueSet {
  Catalogue english;
  Catalogue chinese;
};

// Which catalogue lookups read; Chinese is the set's default language.
enum class Selection { english, chinese };

// With a null set, selection stays empty but language still follows SetUiLanguage, so IsEnglish
// keeps answering while Localize returns bare ids.
struct LanguageState {
  std::shared_mutex mu;
  std::shared_ptr<const CatalogueSet> set;  // null when loading failed
  std::optional<Selection> selection;
  std::string language{kLanguageChinese};
};

Catalogue toMap(std::span<const CatalogueEntry> entries) {
  Catalogue m;
  m.reserve(entries.size());
  for (const auto& e : entries) m.emplace(e.id, e.text);
  return m;
}

// Loads the catalogues once, at first use. A failed check installs nothing.
LanguageState& state() {
  // C++ runs this initializer once even when several threads arrive together. The object is never
  // deleted, so a lookup during process exit still finds a live mutex.
  static LanguageState* s = [] {
    auto* st = new LanguageState;
    if (checkCatalogues(englishCatalogue(), chineseCatalogue())) {
      auto set = std::make_shared<CatalogueSet>();
      set->english = toMap(englishCatalogue());
      set->chinese = toMap(chineseCatalogue());
      st->set = std::move(set);
      st->selection = Selection::chinese;
    }
    return st;
  }();
  return *s;
}

std::string envText(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Status checkCatalogues(std::span<const CatalogueEntry> english, std::span<const CatalogueEntry> chinese) {
  if (english.size() != chinese.size())
    return fail("message catalogues differ in size: " + std::to_string(english.size()) + " English, " +
                std::to_string(chinese.size()) + " Chinese");
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < english.size(); ++i) {
    if (english[i].id.empty()) return fail("message catalogue entry " + std::to_string(i) + " has an empty id");
    if (english[i].id != chinese[i].id)
      return fail("message catalogues differ at entry " + std::to_string(i) + ": \"" + std::string(english[i].id) +
                  "\" and \"" + std::string(chinese[i].id) + "\"");
    // Checking the English ids is enough, since the Chinese id at the same position was just found
    // equal.
    if (!seen.insert(english[i].id).second)
      return fail("message id \"" + std::string(english[i].id) + "\" appears twice");
  }
  return ok();
}

bool catalogueHas(std::string_view language, std::string_view id) {
  auto set = [] {
    std::shared_lock lock(state().mu);
    return state().set;
  }();
  if (!set) return false;
  // Any tag other than "en-US" reads the Chinese map, so "fr" is not refused here.
  const Catalogue& c = language == kLanguageEnglish ? set->english : set->chinese;
  return c.contains(id);
}

std::string Localize(std::string_view id) {
  std::shared_ptr<const CatalogueSet> set;
  std::optional<Selection> selection;
  {
    std::shared_lock lock(state().mu);
    // Set and selection are read under one lock, and the search below runs without it.
    set = state().set;
    selection = state().selection;
  }
  if (!set || !selection) return std::string(id);
  const Catalogue& c = *selection == Selection::english ? set->english : set->chinese;
  auto it = c.find(id);
  return it == c.end() ? std::string(id) : std::string(it->second);
}

bool IsEnglish() {
  std::shared_lock lock(state().mu);
  return state().language == kLanguageEnglish;
}

std::string currentUiLanguage() {
  std::shared_lock lock(state().mu);
  return state().language;
}

Status SetUiLanguage(std::string_view language) {
  if (language != kLanguageEnglish && language != kLanguageChinese)
    return fail("unsupported UI language \"" + std::string(language) + "\": expected en-US or zh-CN");
  LanguageState& st = state();
  std::unique_lock lock(st.mu);
  // The selection goes first so a reader sees the old pair or the new pair.
  if (st.set) st.selection = language == kLanguageEnglish ? Selection::english : Selection::chinese;
  st.language = std::string(language);
  return ok();
}

std::string normalizeLanguageTag(std::string_view tag) {
  // Only two letters count, so "ZH-tw" also gives "zh-CN". The casts matter because tolower is
  // undefined for negative char values.
  if (tag.size() >= 2 && std::tolower(static_cast<unsigned char>(tag[0])) == 'z' &&
      std::tolower(static_cast<unsigned char>(tag[1])) == 'h')
    return std::string(kLanguageChinese);
  return std::string(kLanguageEnglish);
}

std::optional<std::string> preferredLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = envText(getenv, name);
    if (v.empty()) continue;
    // "zh_CN.UTF-8@modifier" -> "zh-CN"; "C" and "POSIX" stand for no language preference.
    v = v.substr(0, v.find_first_of(".@"));
    for (char& c : v)
      if (c == '_') c = '-';
    // The first non-empty variable ends the search: LC_ALL=C with LANG=zh_CN.UTF-8 answers
    // "en-US". A value such as ".UTF-8" is empty after the cut and counts as English too.
    if (v.empty() || v == "C" || v == "POSIX") return std::string(kLanguageEnglish);
    return v;
  }
  return std::nullopt;
}

void detectUiLanguage(const std::function<const char*(const char*)>& getenv) {
  auto locale = preferredLocale(getenv);
  if (!locale) return;
  (void)SetUiLanguage(normalizeLanguageTag(*locale));
}

}  // namespace tovrax::app
