// Bound methods: the per-service tables, the id rule, and the typed binding of a C++ method to a
// JSON call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace tovrax::shell {

using Json = nlohmann::ordered_json;

// Runs one call with the page's JSON arguments. A failed Result is a failure of the bridge itself
// (wrong argument count or type); what the method answers, envelope or not, is the value.
using Handler = std::function<Result<Json>(const Json& args)>;

struct MethodEntry {
  std::string name;
  Handler handler;
  int arity = -1;  // the method's parameter count; -1: not known
};

struct ServiceTable {
  std::string name;        // "DesktopService"
  std::string pageObject;  // "app"
  std::vector<MethodEntry> methods;
  int reserved = 0;  // ids held after the methods
};

struct BoundMethod {
  int id = -1;
  std::string service;
  std::string name;  // "DesktopService.CheckConfig"
  Handler handler;
  int arity = -1;
};

// The methods by id. Reserved ids have no entry.
class MethodRegistry {
 public:
  MethodRegistry() = default;
  // Numbers the tables: services in the given order, methods by name in byte order.
  explicit MethodRegistry(std::vector<ServiceTable> tables);

  const BoundMethod* find(int64_t id) const;
  // The id of "Service.Method", or none.
  std::optional<int> idOf(const std::string& service, const std::string& method) const;
  const std::vector<BoundMethod>& methods() const { return methods_; }
  int size() const { return next_; }

 private:
  std::vector<BoundMethod> methods_;  // sorted by id
  int next_ = 0;
};

// ---- Typed binding ----

// How a method's answer becomes the reply's "result". Types with their own JSON form provide
// `Json toBridgeJson(const T&)` found by lookup; anything nlohmann can convert works as is.
template <class T>
Json resultToJson(const T& v) {
  if constexpr (requires { toBridgeJson(v); })
    return toBridgeJson(v);
  else
    return Json(v);
}

namespace detail {

template <class T>
using Plain = std::remove_cvref_t<T>;

// Through the one JSON decoder of records, so every method refuses alike what does not fit its
// parameter: a number out of the integer's range or with a fraction, a text for a number, ...
template <class T>
Result<Plain<T>> argFromJson(const Json& j, size_t index, const std::string& method) {
  Plain<T> out{};
  if (Status st = json::decodeInto(j, out); !st)
    return fail(Error(st.error().text() + " (argument " + std::to_string(index + 1) + " of " + method + ")",
                      json::errTypeMismatch));
  return out;
}

template <class Fn, class... Args, size_t... I>
Result<Json> invokeWith(const std::string& method, Fn&& fn, const Json& args, std::index_sequence<I...>) {
  if (!args.is_array()) return fail(method + ": arguments are not a list");
  if (args.size() != sizeof...(Args))
    return fail(method + " takes " + std::to_string(sizeof...(Args)) + " arguments, but " +
                std::to_string(args.size()) + " were given");
  std::tuple<Result<Plain<Args>>...> converted{argFromJson<Args>(args[I], I, method)...};
  std::optional<Error> bad;
  ((bad || std::get<I>(converted) ? void() : void(bad = std::get<I>(converted).error())), ...);
  if (bad) return fail(*bad);
  using R = std::invoke_result_t<Fn, Args...>;
  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(converted))...);
    return Json(nullptr);
  } else {
    return resultToJson(fn(std::move(*std::get<I>(converted))...));
  }
}

}  // namespace detail

// The parameter count of a bound method, known before any call arrives.
template <class C, class R, class... Args>
constexpr int methodArity(R (C::*)(Args...)) {
  return int(sizeof...(Args));
}

// Binds obj.*fn: the call's arguments are converted to the method's parameter types in order.
template <class C, class R, class... Args>
Handler bindMethod(C& obj, R (C::*fn)(Args...), std::string name) {
  return [&obj, fn, name = std::move(name)](const Json& args) -> Result<Json> {
    auto call = [&](Args... a) -> R { return (obj.*fn)(std::forward<Args>(a)...); };
    return detail::invokeWith<decltype(call)&, Args...>(name, call, args, std::index_sequence_for<Args...>{});
  };
}

// Binds a free function or lambda with the given parameter types.
template <class... Args, class Fn>
Handler bindFunction(Fn fn, std::string name) {
  return [fn = std::move(fn), name = std::move(name)](const Json& args) -> Result<Json> {
    return detail::invokeWith<const Fn&, Args...>(name, fn, args, std::index_sequence_for<Args...>{});
  };
}

}  // namespace tovrax::shell
