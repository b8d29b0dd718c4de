// Code-point helpers of the WeChat text rules (ICU's character properties).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrax::extractors::wechat::text {

bool isHan(char32_t c);
bool isWhite(char32_t c);
bool isDigit(char32_t c);  // general category Nd
// Letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrintable(char32_t c);
// The text's code points; invalid bytes are dropped.
std::u32string codePoints(std::string_view s);
std::string utf8(std::u32string_view s);

}  // namespace tovrax::extractors::wechat::text
