// The test-run configuration family of keyed archives: the object that tells a device-side test
// runner which test bundle to load, for which target application, and which tests to run or skip.
// These records have encoders only (archiveObject); nothing decodes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "plist/archived_classes.h"

namespace tovrax::plist {

// "XCTTestIdentifier": a class or method path and what it names (option bits 1, 2 and 4).
struct ArchivedTestIdentifier {
  std::vector<std::string> components;
  uint64_t options = 0;

  friend bool operator==(const ArchivedTestIdentifier&, const ArchivedTestIdentifier&) = default;
  static constexpr auto fields() {
    return std::tuple{rec::field("Components", &ArchivedTestIdentifier::components),
                      rec::field("Options", &ArchivedTestIdentifier::options)};
  }
};

// "XCTTestIdentifierSet".
struct ArchivedTestIdentifierSet {
  std::vector<ArchivedTestIdentifier> identifiers;
};

// "XCTTestSelection".
struct ArchivedTestSelection {
  std::optional<ArchivedTestIdentifierSet> identifiersToRun;
  std::optional<ArchivedTestIdentifierSet> identifiersToSkip;
};

// "XCTestConfiguration".
struct ArchivedTestConfiguration {
  std::array<uint8_t, 16> sessionIdentifier = newRandomUuid();
  std::string productModuleName;
  std::string testBundleURL;  // a path on the device
  std::string targetApplicationBundleID;
  std::string targetApplicationPath;
  bool initializeForUITesting = false;
  std::vector<std::string> testsToRun;
  std::vector<std::string> testsToSkip;
};

// The identifiers of test names ("Suite", "Suite/testA()", "Module/Suite/testA"), in order; `skip`
// is true for the names to skip, which get one identifier more for method and class paths.
std::vector<ArchivedTestIdentifier> splitTestIdentifiers(const std::vector<std::string>& names, bool skip);

}  // namespace tovrax::plist
