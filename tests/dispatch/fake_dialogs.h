// Save and folder dialogs answered by the test: the path to give (none: cancelled), how often
// one was opened, and the options of the last one.
#pragma once

#include <optional>
#include <string>

#include "export/dialogs.h"

namespace tovrax::dispatch::testing {

class FakeDialogs : public exporter::ExportDialogs {
 public:
  std::optional<std::string> answer;
  int asked = 0;
  platform::DialogOptions last;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions& o) override {
    asked++;
    last = o;
    return answer;
  }
  Result<std::optional<std::string>> chooseFolder(const platform::DialogOptions& o) override {
    asked++;
    last = o;
    return answer;
  }
};

}  // namespace tovrax::dispatch::testing
