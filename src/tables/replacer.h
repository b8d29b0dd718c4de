// A multi-pattern text replacer built from (old, new) pairs: one left-to-right pass; at each
// position the first pair, in the order given, whose old text matches there is replaced, and the
// scan resumes after it (no overlaps). Empty old texts never match.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovrax::tables {

class TextReplacer {
 public:
  TextReplacer() = default;
  // `texts` holds old, new, old, new, ...; an odd count is an error.
  static Result<TextReplacer> fromPairs(const std::vector<std::string>& texts);

  std::string replace(std::string_view s) const;
  size_t pairCount() const { return olds_.size(); }

 private:
  std::vector<std::string> olds_;
  std::vector<std::string> news_;
  std::array<std::vector<uint32_t>, 256> byFirst_;  // pair indices by the old text's first byte
};

}  // namespace tovrax::tables
