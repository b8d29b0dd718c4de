// Where the device keeps its photo library inside the media folder, and the library's own table
// and column names, as its database holds them.
#pragma once

#include <array>
#include <string_view>

namespace tovrax::readers::photos {

// The media folder below the tree's root.
inline constexpr std::array<std::string_view, 3> kMediaParts = {"var", "mobile", "Media"};
// The library database below the media folder.
inline constexpr std::array<std::string_view, 2> kLibraryParts = {"PhotoData", "Photos.sqlite"};
// The thumbnail folders below the media folder: <these>/V2/<Directory>/<Filename>/*.JPG.
inline constexpr std::array<std::string_view, 2> kThumbnailParts = {"PhotoData", "Thumbnails"};
inline constexpr std::string_view kThumbnailVersion = "V2";

// Assets with their import attributes (name and size at import).
inline constexpr std::string_view kAssetsQuery =
    "SELECT a.Z_PK, a.ZFILENAME, a.ZDIRECTORY, a.ZDATECREATED, a.ZWIDTH, a.ZHEIGHT, a.ZDURATION, a.ZKIND, "
    "b.ZORIGINALFILENAME, b.ZORIGINALFILESIZE "
    "FROM ZASSET a LEFT JOIN ZADDITIONALASSETATTRIBUTES b ON b.ZASSET = a.Z_PK ORDER BY a.Z_PK";
// Libraries whose attributes table (or its columns) differ: the asset table alone.
inline constexpr std::string_view kAssetsFallbackQuery =
    "SELECT Z_PK, ZFILENAME, ZDIRECTORY, ZDATECREATED, ZWIDTH, ZHEIGHT, ZDURATION, ZKIND FROM ZASSET ORDER BY Z_PK";

// Media types of the data URLs.
inline constexpr std::string_view kQuickTimeType = "video/quicktime";
inline constexpr std::string_view kMP4Type = "video/mp4";
inline constexpr std::string_view kJPEGType = "image/jpeg";
inline constexpr std::string_view kGIFType = "image/gif";
inline constexpr std::string_view kPNGType = "image/png";

}  // namespace tovrax::readers::photos
