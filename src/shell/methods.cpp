#include "shell/methods.h"

#include <algorithm>

namespace tovrax::shell {

MethodRegistry::MethodRegistry(std::vector<ServiceTable> tables) {
  for (auto& t : tables) {
    std::sort(t.methods.begin(), t.methods.end(),
              [](const MethodEntry& a, const MethodEntry& b) { return a.name < b.name; });
    for (auto& m : t.methods)
      methods_.push_back(BoundMethod{next_++, t.name, t.name + "." + m.name, std::move(m.handler), m.arity});
    next_ += t.reserved;
  }
}

const BoundMethod* MethodRegistry::find(int64_t id) const {
  auto it = std::lower_bound(methods_.begin(), methods_.end(), id,
                             [](const BoundMethod& m, int64_t v) { return m.id < v; });
  if (it == methods_.end() || it->id != id) return nullptr;
  return &*it;
}

std::optional<int> MethodRegistry::idOf(const std::string& service, const std::string& method) const {
  std::string full = service + "." + method;
  for (const auto& m : methods_)
    if (m.name == full) return m.id;
  return std::nullopt;
}

}  // namespace tovrax::shell
