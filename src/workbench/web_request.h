// A small general HTTP helper (one request record, one response record, never a thrown failure)
// and a lookup into decoded JSON along a list of keys.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "workbench/http.h"

namespace tovrax::workbench {

// Form values: sent form-encoded with the keys sorted.
using FormValues = std::map<std::string, std::vector<std::string>>;
struct TextBody {
  std::string text;
};
using WebBody = std::variant<std::monostate, FormValues, TextBody, Bytes, Json>;

struct WebResponse {
  long StatusCode = 0;
  Bytes Body;
  std::optional<std::vector<std::pair<std::string, std::string>>> Header;
  std::optional<Error> Err;
};

struct WebRequest {
  std::function<void(const WebResponse&)> OnResponse;
  std::string URL;
  std::string Method = "GET";
  std::map<std::string, std::string> Headers;
  WebBody Body;
  std::vector<std::string> Cookies;  // "name=value"

  void AddHeaders(const std::map<std::string, std::string>& pairs);
  // None when the method or the address is unusable.
  std::optional<HttpRequest> BuildRequest() const;
  WebResponse Request(const HttpClient& client) const;
};

// "content-type" -> "Content-Type".
std::string canonicalHeaderName(std::string_view name);
Result<Json> jsonPathGet(const Json& value, const std::vector<std::string>& keys);

}  // namespace tovrax::workbench
