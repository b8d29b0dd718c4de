// The records that stand for particular classes in keyed archives: what unarchiveObjects yields for
// errors, dates, null markers, UUIDs, geometry values, developer-tool messages and capability sets,
// and what archiveObject writes for null markers, UUIDs, URLs, typed lists, dictionaries and
// capabilities.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/record.h"
#include "plist/archive.h"

namespace tovrax::plist {

using SysTime = std::chrono::system_clock::time_point;

// "NSNull".
struct ArchivedNull {};

// "NSDate": a point in time, shown in the local time zone.
struct ArchivedDate {
  SysTime timestamp{};

  // "2001-01-01 01:00:00.001 +0100 CET": the fraction without trailing zeros, left out when zero.
  std::string String() const;

  static constexpr auto fields() { return std::tuple{rec::field("Timestamp", &ArchivedDate::timestamp)}; }
};
// The date of an "NS.time" value (seconds since 2001-01-01 00:00:00 UTC), to the millisecond.
ArchivedDate archivedDateFromReferenceSeconds(double seconds);

// "NSError".
struct ArchivedError {
  uint64_t errorCode = 0;
  std::string domain;
  std::optional<ArchiveDict> userInfo;  // absent when it could not be decoded

  // "<description> (Error Domain=<domain> Code=<code>)", or without a description
  // "Error Domain=<domain> Code=<code>", then ": <failure reason>", " (<recovery suggestion>)" and
  // "; underlying error: <text>" as far as the user info has them.
  std::string Error() const;
};

// "NSUUID": the identifier's bytes (normally 16).
struct ArchivedUUID {
  Bytes bytes;

  // The canonical form (8-4-4-4-12 lower-case hexadecimal digits) for 16 bytes, else all bytes as
  // hexadecimal without separators.
  std::string String() const;
};

// 16 random bytes with the version (4) and variant bits of a random UUID.
std::array<uint8_t, 16> newRandomUuid();
// A random "NSUUID".
ArchivedUUID newArchivedUUID();
// The canonical text of 16 UUID bytes.
std::string uuidText(const std::array<uint8_t, 16>& bytes);

// "NSURL" of a local file: written as "file://" followed by the path, relative to no base.
struct ArchivedURL {
  std::string path;
  static constexpr auto fields() { return std::tuple{rec::field("Path", &ArchivedURL::path)}; }
};

// Lists written with a particular class: "NSArray", "NSMutableArray" and "NSSet".
struct ArchivedArray {
  ArchiveList values;
};
struct ArchivedDerivedArray {
  ArchiveList values;
};
struct ArchivedSet {
  ArchiveList objects;
};
// A dictionary written as "NSMutableDictionary".
struct ArchivedDictionary {
  ArchiveDict dict;
};

// "NSValue": a rectangle text and the kind of value it holds.
struct ArchivedValue {
  uint64_t nsSpecial = 0;
  std::string nsRectval;
  static constexpr auto fields() {
    return std::tuple{rec::field("NSSpecial", &ArchivedValue::nsSpecial),
                      rec::field("NSRectval", &ArchivedValue::nsRectval)};
  }
};

// A CPU cluster of the device's system monitor.
struct ArchivedClusterInfo {
  uint64_t clusterID = 0;
  uint64_t clusterFlags = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("ClusterID", &ArchivedClusterInfo::clusterID),
                      rec::field("ClusterFlags", &ArchivedClusterInfo::clusterFlags)};
  }
};

// Developer-tool tap messages: five distinct types of one shape, one per message class, so that a
// consumer can tell from which class a message came.
template <int N>
struct ArchivedTapMessage {
  std::optional<ArchiveDict> dtTapMessagePlist;  // absent when it could not be decoded
};
using ArchivedTapMessage1 = ArchivedTapMessage<1>;  // DTTapMessage, DTTapHeartbeatMessage
using ArchivedTapMessage2 = ArchivedTapMessage<2>;  // DTTapStatusMessage
using ArchivedTapMessage3 = ArchivedTapMessage<3>;  // DTKTraceTapMessage
using ArchivedTapMessage4 = ArchivedTapMessage<4>;  // DTActivityTraceTapMessage
using ArchivedTapMessage5 = ArchivedTapMessage<5>;  // DTSysmonTapMessage

// "XCTCapabilities".
struct ArchivedCapabilities {
  ArchiveDict capabilitiesDictionary;
};

}  // namespace tovrax::plist
