// Building blocks of the OpenStep / GNUstep text property-list forms (the entry points readTextPlist,
// writeTextPlist and parseTextPlistDate are declared in plist.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "plist/value.h"

namespace tovrax::plist::text {

// The text date layout, "YYYY-MM-DD HH:MM:SS +0000", written in UTC.
Result<std::string> formatTextDate(const Date& d);

// A string as the text forms write it: bare when every character may stand unquoted in that form,
// else in quotation marks with the escapes of the form.
std::string quoteTextString(std::string_view s, PlistFormat format);

// The input as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 (by its byte-order mark or by a
// zero byte in one of the first two) is converted; bytes that are not UTF-8 become U+FFFD.
Result<std::string> decodeTextInput(ByteView in);

}  // namespace tovrax::plist::text
