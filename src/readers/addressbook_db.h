// The address book and its picture database: persons with their link column, multi-values with
// label, entry and key tables, and the label tokens the address book stores.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::readers::addressbook {

inline constexpr std::string_view kFolder = "AddressBook";
inline constexpr std::string_view kFile = "AddressBook.sqlitedb";
inline constexpr std::string_view kImagesFile = "AddressBookImages.sqlitedb";

inline constexpr std::string_view kPersonsQuery =
    "SELECT ROWID, First, Last, Organization, Nickname, JobTitle, Department, Note, PersonLink "
    "FROM ABPerson ORDER BY ROWID";
// Postal-address parts: (multi-value id, key, value).
inline constexpr std::string_view kEntriesQuery =
    "SELECT e.parent_id, k.value, e.value FROM ABMultiValueEntry e "
    "JOIN ABMultiValueEntryKey k ON k.ROWID = e.key ORDER BY e.ROWID";
// (owner, kind, multi-value id, label token, value).
inline constexpr std::string_view kValuesQuery =
    "SELECT mv.record_id, mv.property, mv.UID, COALESCE(l.value, ''), mv.value FROM ABMultiValue mv "
    "LEFT JOIN ABMultiValueLabel l ON l.ROWID = mv.label ORDER BY mv.UID";

inline constexpr std::string_view kImageOwnersQuery =
    "SELECT record_id FROM ABFullSizeImage UNION SELECT record_id FROM ABThumbnailImage";
// The full-size picture when there is one, else the thumbnail.
inline constexpr std::string_view kImageQuery =
    "SELECT data FROM (SELECT data, 0 AS pick FROM ABFullSizeImage WHERE record_id = ?1 "
    "UNION ALL SELECT data, 1 FROM ABThumbnailImage WHERE record_id = ?1) "
    "WHERE length(data) > 0 ORDER BY pick LIMIT 1";

// Multi-value kinds.
inline constexpr int64_t kPhone = 3;
inline constexpr int64_t kEmail = 4;
inline constexpr int64_t kAddress = 5;
inline constexpr int64_t kURL = 22;

struct LabelToken {
  std::string_view token, english, chinese;
};
inline constexpr LabelToken kLabels[] = {
    {"_$!<Mobile>!$_", "Mobile", "手机"},   {"_$!<Home>!$_", "Home", "家庭"},
    {"_$!<Work>!$_", "Work", "工作"},       {"_$!<Other>!$_", "Other", "其他"},
    {"_$!<Main>!$_", "Main", "主要"},       {"_$!<HomePage>!$_", "Home Page", "主页"},
    {"_$!<Pager>!$_", "Pager", "传呼"},     {"_$!<HomeFAX>!$_", "Home Fax", "家庭传真"},
    {"_$!<WorkFAX>!$_", "Work Fax", "工作传真"}, {"_$!<OtherFAX>!$_", "Other Fax", "其他传真"},
};

// Postal-address keys shown first, in this order; the country code is never shown.
inline constexpr std::string_view kAddressOrder[] = {"Country", "State", "City", "SubLocality", "Street", "ZIP"};
inline constexpr std::string_view kHiddenAddressKey = "CountryCode";

}  // namespace tovrax::readers::addressbook
