// One table per data type for the table exports: the column ids (catalogue ids, which also name
// the JSON members and SQL columns), their labels in the UI language, and one row of texts per
// record (per call entry, or per home-screen icon depth first) of the selected items.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dispatch/media_collect.h"

namespace tovrax::dispatch {

struct TypeSheet {
  std::vector<std::string> ids, labels;
  std::vector<std::vector<std::string>> rows;
};

// The seventeen data types in the page's order, plus "whatsapp-calls".
const std::vector<std::string_view>& typeSheetKeys();

// An unknown key (compared exactly) or items that are not a JSON list of the type's records are
// errors; "[]" and "null" give the header alone.
Result<TypeSheet> buildTypeSheets(std::string_view dataType, std::string_view items, const ExportMediaRecord& media);

// The mode of a data type's export file: secrets leave the program readable by the user alone.
mode_t exportFileMode(std::string_view dataType);

}  // namespace tovrax::dispatch
