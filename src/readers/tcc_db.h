// The privacy database's names: which app was granted which service, and when.
#pragma once

#include <string_view>

namespace tovrax::readers::tcc {

inline constexpr std::string_view kFolder = "TCC";
inline constexpr std::string_view kFile = "TCC.db";
inline constexpr std::string_view kQuery =
    "SELECT service, client, auth_value, last_modified FROM access ORDER BY service, client";
// The one phrase that means an older database without the table.
inline constexpr std::string_view kMissingTable[] = {"no such table"};

}  // namespace tovrax::readers::tcc
