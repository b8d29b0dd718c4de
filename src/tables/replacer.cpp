#include "tables/replacer.h"

namespace tovrax::tables {

Result<TextReplacer> TextReplacer::fromPairs(const std::vector<std::string>& texts) {
  if (texts.size() % 2 != 0) return fail("text replacer: odd number of texts (" + std::to_string(texts.size()) + ")");
  TextReplacer r;
  r.olds_.reserve(texts.size() / 2);
  r.news_.reserve(texts.size() / 2);
  for (size_t i = 0; i < texts.size(); i += 2) {
    auto idx = static_cast<uint32_t>(r.olds_.size());
    r.olds_.push_back(texts[i]);
    r.news_.push_back(texts[i + 1]);
    if (!texts[i].empty()) r.byFirst_[static_cast<unsigned char>(texts[i][0])].push_back(idx);
  }
  return r;
}

std::string TextReplacer::replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto& cands = byFirst_[static_cast<unsigned char>(s[i])];
    bool hit = false;
    for (uint32_t idx : cands) {
      const std::string& old = olds_[idx];
      if (s.substr(i).starts_with(old)) {
        out += news_[idx];
        i += old.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

}  // namespace tovrax::tables
