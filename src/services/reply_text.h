// A device reply shown in an error text: compact, one line, data shown by size, long replies cut.
#pragma once

#include <cstdio>
#include <string>

#include "plist/value.h"

namespace tovrax {

// {Key: value, ...} in the reply's order; "null" for none.
std::string replyText(const plist::ValuePtr& v);

}  // namespace tovrax
