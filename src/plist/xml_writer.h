// Building blocks of the XML property-list writers (the entry point writeXmlPlist is declared in plist.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "plist/plist.h"

namespace tovrax::plist::xml {

// Writes text as XML character data of the given version ("1.0" or "1.1"): the five markup
// characters and tab, line feed and carriage return as references; in 1.1 also U+0000 and the
// restricted characters; any character outside the version's Char set is refused, as is text that
// is not valid UTF-8. Unchanged text is written in whole runs.
Status escapeXmlText(ByteSink& out, std::string_view text, std::string_view xmlVersion);

// The text of a real: the shortest decimal that reads back as the same double ("inf", "-inf", "nan").
std::string formatXmlReal(double v);

}  // namespace tovrax::plist::xml
