// Words of the check-in that lockdown-era services expect when reached inside the tunnel under
// their ".shim.remote" name.
#pragma once

namespace tovrax::netpath {

inline constexpr const char* kLabelKey = "Label";
inline constexpr const char* kVersionKey = "ProtocolVersion";
inline constexpr const char* kRequestKey = "Request";
inline constexpr const char* kErrorKey = "Error";
inline constexpr const char* kClientLabel = "tovrax";
inline constexpr const char* kProtocolVersion = "2";
inline constexpr const char* kCheckInRequest = "RSDCheckin";
// The device first echoes the check-in, then announces that the service starts.
inline constexpr const char* kCheckInReply = "RSDCheckin";
inline constexpr const char* kStartServiceReply = "StartService";

}  // namespace tovrax::netpath
