/*
 * Turns an address into "lng,lat" text by asking a configured web service, with a second service
 * as the fallback. The configuration is read into a plain struct first and passed along, so one
 * lookup sees the same values throughout. Each service has its own answer shape, but both go
 * through the same request step, which checks the address, the status and that the body is a JSON
 * object.
 */
#include "workbench/geocode.h"

#include <cstdlib>
#include <optional>

#include "app/remote_client.h"
#include "app/settings.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "workbench/web_request.h"

namespace tovrax::workbench {
namespace {

// A variable that is set but empty counts as not set, so it cannot blank out a setting.
std::string configured(std::string_view setting, const char* env) {
  if (const char* e = std::getenv(env); e && *e) return e;
  return app::settings().getString(setting);
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// An answer that gave no coordinates, told in the page's words; the cause stays in the raw text.
Error unusable(std::string_view why) {
  return Error(std::string(errGeocodeUnusable.text) + ": address lookup: " + std::string(why), errGeocodeUnusable);
}

// The lookup's answer as JSON, or the lookup's failure: a service that could not be reached keeps
// the transport's error (translated as a network failure), anything else is an unusable answer.
Result<Json> fetchJson(const GeocoderConfig& c, const GeocoderService& s, std::string_view address) {
  std::string url = geocodeUrl(s, address);
  // The same rule as every remote service: https, or http that never leaves the computer.
  TRY(app::checkServiceAddress(url));
  WebRequest req;
  req.URL = url;
  req.Method = "GET";
  // No default poses as another site: a Referer goes out only when the user set one.
  if (!s.referer.empty()) req.Headers["Referer"] = s.referer;
  HttpClient client;
  client.timeout = kGeocodeTimeout;
  client.maxBody = kMaxRemoteBody;
  client.caFile = c.caFile;
  client.decodeContent = true;
  WebResponse resp = req.Request(client);
  if (resp.StatusCode != 200) {
    // A 502 without an error attached passes both tests and is reported by its status below.
    if (resp.Err && resp.StatusCode == 502) return fail(wrap("address lookup", *resp.Err));
    if (resp.Err) return fail(unusable(resp.Err->text()));
    return fail(unusable("answered status " + std::to_string(resp.StatusCode)));
  }
  auto j = json::parse(asText(resp.Body));
  // Valid JSON may also be a list or a bare number; the path lookups of the callers start from an
  // object.
  if (!j || !j->is_object()) return fail(unusable("the answer is not a JSON object"));
  return std::move(*j);
}

}  // namespace

GeocoderConfig geocoderConfig() {
  GeocoderConfig c;
  c.primary.prefix = configured(kGeocoderPrefixSetting, "TOVRAX_GEOCODER_URL_PREFIX");
  c.primary.suffix = configured(kGeocoderSuffixSetting, "TOVRAX_GEOCODER_URL_SUFFIX");
  c.primary.referer = configured(kGeocoderRefererSetting, "TOVRAX_GEOCODER_REFERER");
  c.primary.key = configured(kGeocoderKeySetting, "TOVRAX_GEOCODER_KEY");
  // No key is read for the fallback: its needsKey stays false, so a prefix alone makes it usable.
  c.fallback.prefix = configured(kFallbackPrefixSetting, "TOVRAX_GEOCODER_FALLBACK_URL_PREFIX");
  c.fallback.suffix = configured(kFallbackSuffixSetting, "TOVRAX_GEOCODER_FALLBACK_URL_SUFFIX");
  c.fallback.referer = configured(kFallbackRefererSetting, "TOVRAX_GEOCODER_FALLBACK_REFERER");
  if (const char* ca = std::getenv("TOVRAX_GEOCODER_CA_FILE"); ca && *ca) c.caFile = ca;
  return c;
}

// With prefix "P?q=", suffix "&k={key}", key "a b" and address "x y" the result is
// "P?q=x+y&k=a+b". The address is not searched for the placeholder, so a "{key}" typed into it
// stays plain text.
std::string geocodeUrl(const GeocoderService& s, std::string_view address) {
  std::string key = formEncode(s.key);
  return replaceAll(s.prefix, kGeocoderKeyPlaceholder, key) + formEncode(address) +
         replaceAll(s.suffix, kGeocoderKeyPlaceholder, key);
}

Result<std::string> geocodeAddress(const GeocoderConfig& c, std::string_view address) {
  if (!c.primary.usable()) return fail(errGeocoderNotSet);
  Json j = TRY(fetchJson(c, c.primary, address));
  std::vector<std::string> base{std::string(kPrimaryResultKey), std::string(kPrimaryLocationKey)};
  // Both paths share the stem and differ in the last step: result, location, then lng or lat.
  auto lngPath = base, latPath = base;
  lngPath.emplace_back(kPrimaryLngKey);
  latPath.emplace_back(kPrimaryLatKey);
  auto lng = jsonPathGet(j, lngPath);
  if (!lng) return fail(unusable(lng.error().text()));
  auto lat = jsonPathGet(j, latPath);
  if (!lat) return fail(unusable(lat.error().text()));
  // Coordinates are accepted as numbers or as text: 116.5 and "116.5" both come out as 116.5.
  // Null, objects and the like give no value.
  auto text = [](const Json& v) -> std::optional<std::string> {
    if (v.is_number()) return formatShortestReal(v.get<double>());
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  auto x = text(*lng), y = text(*lat);
  if (!x || !y) return fail(unusable("the coordinates are neither numbers nor text"));
  return *x + "," + *y;
}

Result<std::string> geocodeAddressFallback(const GeocoderConfig& c, std::string_view address) {
  if (!c.fallback.usable()) return fail(errGeocoderNotSet);
  Json j = TRY(fetchJson(c, c.fallback, address));
  // The step "0" takes the first entry of the list; further matches are ignored.
  auto v = jsonPathGet(j, {std::string(kFallbackListKey), "0", std::string(kFallbackLocationKey)});
  if (!v) return fail(unusable(v.error().text()));
  if (!v->is_string()) return fail(unusable("the location is not text"));
  return v->get<std::string>();
}

Result<std::string> lookupAddressCoordinates(const GeocoderConfig& c, std::string_view address) {
  if (!c.primary.usable() && !c.fallback.usable()) return fail(errGeocoderNotSet);
  if (c.primary.usable()) {
    auto r = geocodeAddress(c, address);
    // Without a usable fallback the caller gets the primary's own error. With one, that error goes
    // to the log and the caller sees the fallback's result instead.
    if (r || !c.fallback.usable()) return r;
    log::warn("address lookup: primary service failed, trying the fallback", {{"error", r.error()}});
  }
  return geocodeAddressFallback(c, address);
}

}  // namespace tovrax::workbench
