// The desktop clipboard (the CLIPBOARD selection), used on the GTK main thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tovrax::platform {

Status writeClipboard(const std::string& text);
// The clipboard's text; empty when it holds none.
Result<std::string> readClipboard();

}  // namespace tovrax::platform
