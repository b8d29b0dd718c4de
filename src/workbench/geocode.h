// Address-to-coordinates lookups: a primary service and a fallback, both configured by the user
// (settings with environment overrides). Nothing is built in: a service without its address, or the
// primary without its key, is not used, and with neither usable the lookup says it is not set up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workbench/http.h"

namespace tovrax::workbench {

// Message ids raised as error texts (the translator shows them).
inline const Sentinel errGeocoderNotSet{"geocoder_not_set"};
inline const Sentinel errGeocodeUnusable{"geocode_unusable"};

// Settings keys; each has an environment override (the variable named beside it wins).
inline constexpr std::string_view kGeocoderPrefixSetting = "geocoder_url_prefix";  // TOVRAX_GEOCODER_URL_PREFIX
inline constexpr std::string_view kGeocoderSuffixSetting = "geocoder_url_suffix";  // TOVRAX_GEOCODER_URL_SUFFIX
inline constexpr std::string_view kGeocoderRefererSetting = "geocoder_referer";    // TOVRAX_GEOCODER_REFERER
inline constexpr std::string_view kGeocoderKeySetting = "geocoder_key";            // TOVRAX_GEOCODER_KEY
inline constexpr std::string_view kFallbackPrefixSetting = "geocoder_fallback_url_prefix";
inline constexpr std::string_view kFallbackSuffixSetting = "geocoder_fallback_url_suffix";
inline constexpr std::string_view kFallbackRefererSetting = "geocoder_fallback_referer";
// Where the key goes in the primary's address parts.
inline constexpr std::string_view kGeocoderKeyPlaceholder = "{key}";

// JSON paths of the answers: primary {"result": {"location": {"lng": x, "lat": y}}}, fallback
// {"geocodes": [{"location": "lng,lat"}]}.
inline constexpr std::string_view kPrimaryResultKey = "result";
inline constexpr std::string_view kPrimaryLocationKey = "location";
inline constexpr std::string_view kPrimaryLngKey = "lng";
inline constexpr std::string_view kPrimaryLatKey = "lat";
inline constexpr std::string_view kFallbackListKey = "geocodes";
inline constexpr std::string_view kFallbackLocationKey = "location";

inline constexpr std::chrono::milliseconds kGeocodeTimeout{15'000};

struct GeocoderService {
  std::string prefix, suffix, referer, key;
  bool needsKey = false;
  // Has its address (and its key when it needs one).
  bool usable() const { return !prefix.empty() && (!needsKey || !key.empty()); }
};

struct GeocoderConfig {
  GeocoderService primary{.needsKey = true};
  GeocoderService fallback;
  std::string caFile;  // extra trust for tests; empty = the system's
};

// The configuration of the moment: environment first, then the settings.
GeocoderConfig geocoderConfig();

// The request address: prefix, the query-escaped address, suffix; the key (query-escaped) put in
// for every placeholder.
std::string geocodeUrl(const GeocoderService& s, std::string_view address);

// "lng,lat" from the primary ("%v,%v" of the two numbers, shortest round-trip form).
Result<std::string> geocodeAddress(const GeocoderConfig& c, std::string_view address);
// The fallback's text as it answers it.
Result<std::string> geocodeAddressFallback(const GeocoderConfig& c, std::string_view address);
// Primary first, the fallback when the primary fails or is not usable.
Result<std::string> lookupAddressCoordinates(const GeocoderConfig& c, std::string_view address);

}  // namespace tovrax::workbench
