// The fixed words of Foundation's keyed-archive layout (NSKeyedArchiver) and of the classes that the
// developer-tool services put into such archives.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::plist::archive_protocol {

// ---- top-level archive dictionary ----
inline constexpr std::string_view kArchiverKey = "$archiver";
// Compared in full with the "$archiver" string when decoding, so an archive naming another
// archiver is refused before any object is read.
inline constexpr std::string_view kArchiverName = "NSKeyedArchiver";
inline constexpr std::string_view kVersionKey = "$version";
// The decoder accepts this number only; there is no range of supported versions.
inline constexpr uint64_t kArchiveVersion = 100000;
// Holds a flat array in which an entry's position is its UID. All nesting is expressed through
// UIDs into this array.
inline constexpr std::string_view kObjectsKey = "$objects";
inline constexpr std::string_view kTopKey = "$top";
// Looked up first in "$top". The encoder writes this form only, with a single UID as its value.
inline constexpr std::string_view kRootKey = "root";
// Stored as a plain string in entry 0 of each table the encoder builds. It is a marker and not a
// class name, unlike kNullClass below.
inline constexpr std::string_view kNullObject = "$null";
// Top dictionaries without "root" name their objects "$0", "$1", ...
inline constexpr std::string_view kTopIndexPrefix = "$";

// ---- object dictionaries and class records ----
inline constexpr std::string_view kClassKey = "$class";
// The one entry of a class record that the decoder reads to choose how an object is decoded.
inline constexpr std::string_view kClassNameKey = "$classname";
// Lists the class and its ancestors, most derived first, for instance NSMutableArray, NSArray,
// NSObject. The encoder writes it, and decoding does not depend on it.
inline constexpr std::string_view kClassChainKey = "$classes";

// ---- collections ----
inline constexpr std::string_view kListItemsKey = "NS.objects";        // NSArray, NSMutableArray, NSSet
// Must keep the same text as kListItemsKey: the encoder writes mutable arrays under this name, but
// the decoder reads every list class through kListItemsKey.
inline constexpr std::string_view kDerivedListItemsKey = "NS.objects";
// Bound to kListItemsKey in the same way, since encoded sets are read back through that constant.
inline constexpr std::string_view kSetItemsKey = "NS.objects";
// Its UID array pairs by position with the one under kDictValuesKey: the key at index 2 belongs to
// the value at index 2.
inline constexpr std::string_view kDictKeysKey = "NS.keys";
// The same word as for lists, so the presence of "NS.objects" does not tell a list from a
// dictionary; the class name has to be read first.
inline constexpr std::string_view kDictValuesKey = "NS.objects";
inline constexpr std::string_view kDataKey = "NS.data";
inline constexpr std::string_view kStringKey = "NS.string";

// ---- class names ----
inline constexpr std::string_view kBaseClass = "NSObject";
inline constexpr std::string_view kArrayClass = "NSArray";
// Arrays of this class carry NSArray as their second chain entry, so a reader that follows the
// chain can treat them as plain arrays.
inline constexpr std::string_view kMutableArrayClass = "NSMutableArray";
inline constexpr std::string_view kSetClass = "NSSet";
inline constexpr std::string_view kMutableSetClass = "NSMutableSet";
inline constexpr std::string_view kDictionaryClass = "NSDictionary";
// Accepted by the decoder as equal to NSDictionary. The generic encoder writes NSDictionary, so a
// mutable dictionary comes back immutable after a round trip.
inline constexpr std::string_view kMutableDictionaryClass = "NSMutableDictionary";
// This constant holds the mutable name, and it is the one the built-in dispatch compares with.
// Plain NSData has its own constant below and is decoded only through the class table.
inline constexpr std::string_view kDataClass = "NSMutableData";
inline constexpr std::string_view kPlainDataClass = "NSData";
// Its text sits under "NS.string" in an object dictionary, whereas ordinary strings are direct
// string entries of the object table.
inline constexpr std::string_view kMutableStringClass = "NSMutableString";
// Names the class of a real null object, which has a dictionary and a class record of its own. A
// null reference points to the "$null" string instead.
inline constexpr std::string_view kNullClass = "NSNull";
inline constexpr std::string_view kDateClass = "NSDate";
inline constexpr std::string_view kErrorClass = "NSError";
inline constexpr std::string_view kUuidClass = "NSUUID";
inline constexpr std::string_view kUrlClass = "NSURL";
inline constexpr std::string_view kValueClass = "NSValue";

// ---- NSError ----
inline constexpr std::string_view kErrorCodeKey = "NSCode";
inline constexpr std::string_view kErrorDomainKey = "NSDomain";
inline constexpr std::string_view kErrorUserInfoKey = "NSUserInfo";
// User-info entries read for the error text.
inline constexpr std::string_view kErrorDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view kErrorFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr std::string_view kErrorRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";
// Foundation stores another NSError under this key, not text as under the three keys above.
inline constexpr std::string_view kErrorUnderlyingKey = "NSUnderlyingError";

// ---- NSDate, NSUUID, NSURL, NSValue ----
inline constexpr std::string_view kDateTimeKey = "NS.time";
// Seconds from 1970-01-01 to 2001-01-01, the reference date of NS.time.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;
// Foundation keeps the UUID here as 16 raw bytes, not in its hyphenated text form.
inline constexpr std::string_view kUuidBytesKey = "NS.uuidbytes";
inline constexpr std::string_view kUrlBaseKey = "NS.base";
// In Foundation's layout this is the URL text itself, to be resolved against "NS.base" when that
// is not null.
inline constexpr std::string_view kUrlRelativeKey = "NS.relative";
inline constexpr std::string_view kFileUrlPrefix = "file://";
inline constexpr std::string_view kValueRectKey = "NS.rectval";
inline constexpr std::string_view kValueSpecialKey = "NS.special";

// ---- developer-tool tap messages and CPU cluster info ----
inline constexpr std::string_view kTapMessageClass = "DTTapMessage";
// This class and the tap message classes after it have different names but the same payload key,
// so only the class name tells them apart.
inline constexpr std::string_view kTapHeartbeatMessageClass = "DTTapHeartbeatMessage";
inline constexpr std::string_view kTapStatusMessageClass = "DTTapStatusMessage";
inline constexpr std::string_view kKTraceTapMessageClass = "DTKTraceTapMessage";
inline constexpr std::string_view kActivityTraceTapMessageClass = "DTActivityTraceTapMessage";
inline constexpr std::string_view kSysmonTapMessageClass = "DTSysmonTapMessage";
inline constexpr std::string_view kTapMessageKey = "DTTapMessagePlist";
// The payload keys of the tap messages all hold the same text. They are separate constants, so
// changing one leaves the others as they are.
inline constexpr std::string_view kTapStatusMessageKey = "DTTapMessagePlist";
inline constexpr std::string_view kKTraceTapMessageKey = "DTTapMessagePlist";
inline constexpr std::string_view kActivityTraceTapMessageKey = "DTTapMessagePlist";
inline constexpr std::string_view kSysmonTapMessageKey = "DTTapMessagePlist";
inline constexpr std::string_view kClusterInfoClass = "DTCPUClusterInfo";
inline constexpr std::string_view kClusterIdKey = "_clusterID";
// The leading underscore belongs to the archived key, here and in the cluster key above; lookups
// match the full text.
inline constexpr std::string_view kClusterFlagsKey = "_clusterFlags";

// ---- XCTest capabilities ----
inline constexpr std::string_view kCapabilitiesClass = "XCTCapabilities";
// The hyphen is part of the key, unlike the camel-case keys used for the test configuration.
inline constexpr std::string_view kCapabilitiesKey = "capabilities-dictionary";

}  // namespace tovrax::plist::archive_protocol

namespace tovrax::plist::archive_protocol {

// ---- XCTest run configuration ----
inline constexpr std::string_view kTestConfigurationClass = "XCTestConfiguration";
inline constexpr std::string_view kTestIdentifierClass = "XCTTestIdentifier";
inline constexpr std::string_view kTestIdentifierSetClass = "XCTTestIdentifierSet";
inline constexpr std::string_view kTestSelectionClass = "XCTTestSelection";

// XCTTestIdentifier.
inline constexpr std::string_view kTestIdOptionsKey = "o";
inline constexpr std::string_view kTestIdArgumentsKey = "a";
inline constexpr std::string_view kTestIdContainsClassKey = "oc";
inline constexpr std::string_view kTestIdContainsMethodKey = "ocm";
inline constexpr std::string_view kTestIdSwiftKey = "os";
inline constexpr std::string_view kTestIdComponentsKey = "c";
// The three option values are separate bits, so they can be combined in one integer: 1 and 4
// together give 5, and all three give 7.
inline constexpr uint64_t kTestIdContainsClassBit = 1;
inline constexpr uint64_t kTestIdContainsMethodBit = 2;
inline constexpr uint64_t kTestIdSwiftBit = 4;

// XCTTestIdentifierSet.
inline constexpr std::string_view kTestIdSetIdentifiersKey = "identifiers";

// XCTTestSelection.
inline constexpr std::string_view kTestSelectionPredicateKey = "testPredicate";
// This key and its neighbours are literal archive entry names, so their spelling and case must not
// change.
inline constexpr std::string_view kTestSelectionPlanKey = "testPlan";
inline constexpr std::string_view kTestSelectionRunKey = "identifiersToRun";
inline constexpr std::string_view kTestSelectionSkipKey = "identifiersToSkip";

// XCTestConfiguration, in the order the configuration writes them.
inline constexpr std::string_view kTcSessionIdentifier = "sessionIdentifier";
inline constexpr std::string_view kTcTestBundleURL = "testBundleURL";
inline constexpr std::string_view kTcInitializeForUITesting = "initializeForUITesting";
inline constexpr std::string_view kTcAutomationFrameworkPath = "automationFrameworkPath";
// A value rather than an entry name, although it stands among the keys: the absolute path that
// goes with kTcAutomationFrameworkPath.
inline constexpr std::string_view kAutomationFrameworkPath =
    "/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework";
inline constexpr std::string_view kTcProductModuleName = "productModuleName";
inline constexpr std::string_view kTcTargetApplicationBundleID = "targetApplicationBundleID";
inline constexpr std::string_view kTcTargetApplicationPath = "targetApplicationPath";
inline constexpr std::string_view kTcIDECapabilities = "IDECapabilities";
inline constexpr std::string_view kTcAggregateStatisticsBeforeCrash = "aggregateStatisticsBeforeCrash";
// Breaks the pattern of the surrounding keys: its text starts with a capital prefix and ends in
// "Key", and both belong to the archived name.
inline constexpr std::string_view kSuiteRecordsKey = "XCSuiteRecordsKey";
inline constexpr std::string_view kTcFormatVersion = "formatVersion";
// The number for the "formatVersion" entry. It is independent of kArchiveVersion, which describes
// the enclosing archive.
inline constexpr uint64_t kTestConfigurationFormatVersion = 2;
inline constexpr std::string_view kTcTestsToRun = "testsToRun";
// Kept apart from "testsToRun" because the two are distinct entries of one configuration; the skip
// keys below come in the same two forms.
inline constexpr std::string_view kTcTestIdentifiersToRun = "testIdentifiersToRun";
inline constexpr std::string_view kTcTestsToSkip = "testsToSkip";
inline constexpr std::string_view kTcTestIdentifiersToSkip = "testIdentifiersToSkip";
inline constexpr std::string_view kTcTestSelection = "testSelection";
// Set true.
inline constexpr std::string_view kTcReportActivities = "reportActivities";
inline constexpr std::string_view kTcReportResultsToIDE = "reportResultsToIDE";
inline constexpr std::string_view kTcTestsMustRunOnMainThread = "testsMustRunOnMainThread";
// Set false.
inline constexpr std::string_view kTcDisablePerformanceMetrics = "disablePerformanceMetrics";
inline constexpr std::string_view kTcEmitOSLogs = "emitOSLogs";
inline constexpr std::string_view kTcGatherLocalizableStringsData = "gatherLocalizableStringsData";
inline constexpr std::string_view kTcTestTimeoutsEnabled = "testTimeoutsEnabled";
inline constexpr std::string_view kTcTestsDrivenByIDE = "testsDrivenByIDE";
inline constexpr std::string_view kTcTreatMissingBaselinesAsFailures = "treatMissingBaselinesAsFailures";
// Unsigned 0, 2 and 0.
inline constexpr std::string_view kTcTestExecutionOrdering = "testExecutionOrdering";
// Takes the 2 of the three values listed above, while the entries before and after it take 0.
inline constexpr std::string_view kTcSystemAttachmentLifetime = "systemAttachmentLifetime";
inline constexpr std::string_view kTcUserAttachmentLifetime = "userAttachmentLifetime";
// Null references.
inline constexpr std::string_view kTcBaselineFileRelativePath = "baselineFileRelativePath";
// With "$null" in entry 0 of the object table, a null reference can be written as UID 0; the key
// is then present but points to no object.
inline constexpr std::string_view kTcBaselineFileURL = "baselineFileURL";
inline constexpr std::string_view kTcDefaultTestExecutionTimeAllowance = "defaultTestExecutionTimeAllowance";
inline constexpr std::string_view kTcMaximumTestExecutionTimeAllowance = "maximumTestExecutionTimeAllowance";
inline constexpr std::string_view kTcRandomExecutionOrderingSeed = "randomExecutionOrderingSeed";
inline constexpr std::string_view kTcTargetApplicationArguments = "targetApplicationArguments";
inline constexpr std::string_view kTcTargetApplicationEnvironment = "targetApplicationEnvironment";

// The capabilities the configuration announces, each true.
inline constexpr std::string_view kTestCapabilities[] = {
    "expected failure test capability",
    "test case run configurations",
    "test timeout capability",
    "test iterations",
    "request diagnostics for specific devices",
    "delayed attachment transfer",
    "skipped test capability",
    "daemon container sandbox extension",
    "ubiquitous test identifiers",
    "XCTIssue capability",
};

}  // namespace tovrax::plist::archive_protocol
