// Container shapes shared by the lookup tables: text-keyed maps and sets that accept string_view
// look-ups without building a std::string, and the two-language display-name pair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovrax::tables {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A name in both interface languages: Chinese first, English second.
struct DisplayName {
  std::string zh;
  std::string en;
  const std::string& pick(bool english) const { return english ? en : zh; }
};

// Finds a key in a text map; null when absent.
template <class V>
const V* find(const TextMap<V>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

inline bool contains(const TextSet& s, std::string_view key) { return s.find(key) != s.end(); }

}  // namespace tovrax::tables
