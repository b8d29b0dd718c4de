// A decimal-comma numeric locale for one test (de_DE.UTF-8, which scripts/setup.sh generates):
// under it strtod stops at the "." and printf writes ",", as on many users' machines.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tovrax::fakes {

class CommaLocale {
 public:
  CommaLocale() {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    old_ = old ? old : "C";
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() { std::setlocale(LC_NUMERIC, old_.c_str()); }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string old_;
  bool active_ = false;
};

}  // namespace tovrax::fakes

// Skips the test where the locale is not installed.
#define SKIP_WITHOUT_COMMA_LOCALE(locale) \
  if (!(locale).active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/setup.sh generates it)"
