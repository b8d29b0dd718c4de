// Helpers of the table builders (not part of the module's public headers).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace tovrax::tables::detail {

// Compiles a fixed pattern; a pattern that does not compile is a build fault, reported with its name.
inline Status compilePattern(std::unique_ptr<re2::RE2>& out, const char* name, std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return fail(std::string("compile pattern ") + name + ": " + re->error());
  out = std::move(re);
  return ok();
}

// Using a table before initAll built it is a programming fault: report it and abort.
[[noreturn]] void notBuilt(const char* name);

inline const re2::RE2& requirePattern(const std::unique_ptr<re2::RE2>& p, const char* name) {
  if (!p) notBuilt(name);
  return *p;
}

}  // namespace tovrax::tables::detail
