#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tovrax {

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* t = strerror_r(code, buf, sizeof buf);
  std::string s = t ? t : "unknown error";
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error sysError(std::string_view op, int code) {
  std::string text = op.empty() ? errnoText(code) : std::string(op) + ": " + errnoText(code);
  return Error::withPayload(std::move(text), SysErrno{code});
}

}  // namespace tovrax
