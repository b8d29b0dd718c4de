// The recorder's group container: the recordings folder holds the database and the audio files.
#pragma once

#include <string_view>

namespace tovrax::readers::voicememos {

inline constexpr std::string_view kGroup = "group.com.apple.VoiceMemos.shared";
inline constexpr std::string_view kFolder = "Recordings";
inline constexpr std::string_view kFile = "CloudRecordings.db";
// Newer databases keep the title in ZENCRYPTEDTITLE, older ones in ZCUSTOMLABEL.
inline constexpr std::string_view kQuery =
    "SELECT r.Z_PK, COALESCE(NULLIF(r.ZENCRYPTEDTITLE, ''), r.ZCUSTOMLABEL, ''), COALESCE(f.ZENCRYPTEDNAME, ''), "
    "r.ZDURATION, r.ZDATE, r.ZPATH FROM ZCLOUDRECORDING r LEFT JOIN ZFOLDER f ON f.Z_PK = r.ZFOLDER "
    "ORDER BY r.ZDATE DESC, r.Z_PK DESC";
inline constexpr std::string_view kMissingSchema[] = {"no such table", "no such column"};

inline constexpr std::string_view kAudioType = "audio/mp4";
inline constexpr std::string_view kWavType = "audio/wav";
inline constexpr std::string_view kDefaultExtension = ".m4a";

}  // namespace tovrax::readers::voicememos
