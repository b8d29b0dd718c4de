// Words of the device's lockdown service: port, request words, keys and error words.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::lockdown {

inline constexpr uint16_t kPort = 62078;

// The "Label" this client sends with every request.
inline constexpr std::string_view kLabel = "tovrax";
inline constexpr std::string_view kProtocolVersion = "2";

// "Request" words.
inline constexpr std::string_view kQueryType = "QueryType";
inline constexpr std::string_view kStartSession = "StartSession";
inline constexpr std::string_view kStopSession = "StopSession";
inline constexpr std::string_view kGetValue = "GetValue";
inline constexpr std::string_view kSetValue = "SetValue";
inline constexpr std::string_view kStartService = "StartService";

// Keys.
inline constexpr std::string_view kKeyLabel = "Label";
inline constexpr std::string_view kKeyRequest = "Request";
inline constexpr std::string_view kKeyProtocolVersion = "ProtocolVersion";
inline constexpr std::string_view kKeyHostID = "HostID";
inline constexpr std::string_view kKeySystemBUID = "SystemBUID";
inline constexpr std::string_view kKeyEnableSessionSSL = "EnableSessionSSL";
inline constexpr std::string_view kKeySessionID = "SessionID";
inline constexpr std::string_view kKeyError = "Error";
inline constexpr std::string_view kKeyDomain = "Domain";
inline constexpr std::string_view kKeyKey = "Key";
inline constexpr std::string_view kKeyValue = "Value";
inline constexpr std::string_view kKeyService = "Service";
inline constexpr std::string_view kKeyPort = "Port";
inline constexpr std::string_view kKeyEnableServiceSSL = "EnableServiceSSL";
inline constexpr std::string_view kKeyType = "Type";

// The "Type" answer of QueryType.
inline constexpr std::string_view kServiceType = "com.apple.mobile.lockdown";

// Value keys.
inline constexpr std::string_view kValueDeviceName = "DeviceName";
inline constexpr std::string_view kValueProductType = "ProductType";
inline constexpr std::string_view kValueProductVersion = "ProductVersion";
inline constexpr std::string_view kValueBuildVersion = "BuildVersion";
inline constexpr std::string_view kValueSerialNumber = "SerialNumber";
inline constexpr std::string_view kValueUniqueDeviceID = "UniqueDeviceID";

// "Error" words the device sends.
inline constexpr std::string_view kErrInvalidService = "InvalidService";
inline constexpr std::string_view kErrInvalidHostID = "InvalidHostID";
inline constexpr std::string_view kErrSessionInactive = "SessionInactive";
inline constexpr std::string_view kErrMissingValue = "MissingValue";
inline constexpr std::string_view kErrInvalidRequest = "InvalidRequest";
inline constexpr std::string_view kErrPasswordProtected = "PasswordProtected";

}  // namespace tovrax::lockdown
