// Encoders of the test-run configuration family and the splitting of test names into identifiers.
#include "plist/testrun_config.h"

#include <string_view>
#include <typeindex>

#include "plist/archive_internal.h"
#include "plist/archive_protocol.h"

namespace tovrax::plist {

namespace ap = archive_protocol;
using namespace archive_detail;

std::vector<ArchivedTestIdentifier> splitTestIdentifiers(const std::vector<std::string>& names, bool skip) {
  std::vector<ArchivedTestIdentifier> out;
  for (const std::string& name : names) {
    std::string_view rest = name;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t slash = rest.find('/', start);
      parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    const std::string& last = parts.back();
    if (last.ends_with(")")) {
      out.push_back({parts, 0});
      if (last.ends_with("()") && parts.size() == 2 && last.size() > 2) {
        std::vector<std::string> bare{parts[0], last.substr(0, last.size() - 2)};
        if (skip) out.push_back({bare, 6});
        out.push_back({bare, 2});
      }
    } else if (parts.size() == 1) {
      out.push_back({parts, 3});
      out.push_back({parts, 1});
    } else {
      if (skip) out.push_back({parts, 6});
      out.push_back({parts, 2});
      out.push_back({parts, 1});
    }
  }
  return out;
}

namespace {

ValuePtr classOf(std::string_view name) { return newClassRecord({name, ap::kBaseClass}); }

Result<uint64_t> encodeIdentifier(const ArchivedTestIdentifier& id, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, classOf(ap::kTestIdentifierClass));
  table.set(n, ap::kTestIdOptionsKey, Value::unsignedInteger(id.options));
  table.setUid(n, ap::kTestIdArgumentsKey, 0);
  if (id.options & ap::kTestIdContainsClassBit) table.set(n, ap::kTestIdContainsClassKey, Value::boolean(true));
  if (id.options & ap::kTestIdContainsMethodBit) table.set(n, ap::kTestIdContainsMethodKey, Value::boolean(true));
  if (id.options & ap::kTestIdSwiftBit) table.set(n, ap::kTestIdSwiftKey, Value::boolean(true));
  uint64_t c = TRY(encodeArchiveStrings(id.components, table));
  table.setUid(n, ap::kTestIdComponentsKey, c);
  return n;
}

Result<uint64_t> encodeIdentifierSet(const ArchivedTestIdentifierSet& set, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, classOf(ap::kTestIdentifierSetClass));
  const auto& ids = set.identifiers;
  uint64_t list = TRY(encodeArchiveList(
      table, newClassRecord({ap::kMutableArrayClass, ap::kArrayClass, ap::kBaseClass}), ap::kDerivedListItemsKey,
      ids.size(), [&](size_t i) { return encodeIdentifier(ids[i], table); }));
  table.setUid(n, ap::kTestIdSetIdentifiersKey, list);
  return n;
}

Result<uint64_t> encodeSelection(const ArchivedTestSelection& sel, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, classOf(ap::kTestSelectionClass));
  table.setUid(n, ap::kTestSelectionPredicateKey, 0);
  table.setUid(n, ap::kTestSelectionPlanKey, 0);
  uint64_t run = 0, skip = 0;
  if (sel.identifiersToRun) run = TRY(encodeIdentifierSet(*sel.identifiersToRun, table));
  if (sel.identifiersToSkip) skip = TRY(encodeIdentifierSet(*sel.identifiersToSkip, table));
  table.setUid(n, ap::kTestSelectionRunKey, run);
  table.setUid(n, ap::kTestSelectionSkipKey, skip);
  return n;
}

Result<uint64_t> encodeConfiguration(const ArchivedTestConfiguration& c, ObjectTable& table) {
  uint64_t n = appendClassedObject(table, classOf(ap::kTestConfigurationClass));
  // Each reference's objects are appended where it is set.
  auto ref = [&](std::string_view key, const ArchiveValue& v) -> Status {
    uint64_t uid = TRY(encodeArchiveValue(v, table));
    table.setUid(n, key, uid);
    return ok();
  };
  TRY(ref(ap::kTcSessionIdentifier, ArchivedUUID{Bytes(c.sessionIdentifier.begin(), c.sessionIdentifier.end())}));
  TRY(ref(ap::kTcTestBundleURL, ArchivedURL{c.testBundleURL}));
  table.set(n, ap::kTcInitializeForUITesting, Value::boolean(c.initializeForUITesting));
  if (c.initializeForUITesting)
    TRY(ref(ap::kTcAutomationFrameworkPath, std::string(ap::kAutomationFrameworkPath)));
  if (!c.productModuleName.empty()) TRY(ref(ap::kTcProductModuleName, c.productModuleName));
  if (!c.targetApplicationBundleID.empty() && !c.targetApplicationPath.empty()) {
    TRY(ref(ap::kTcTargetApplicationBundleID, c.targetApplicationBundleID));
    TRY(ref(ap::kTcTargetApplicationPath, c.targetApplicationPath));
  }
  ArchivedCapabilities caps;
  for (std::string_view k : ap::kTestCapabilities) caps.capabilitiesDictionary[std::string(k)] = true;
  TRY(ref(ap::kTcIDECapabilities, caps));
  TRY(ref(ap::kTcAggregateStatisticsBeforeCrash, ArchiveDict{{std::string(ap::kSuiteRecordsKey), ArchiveDict{}}}));
  table.set(n, ap::kTcFormatVersion, Value::unsignedInteger(ap::kTestConfigurationFormatVersion));

  auto strings = [](const std::vector<std::string>& names) {
    return ArchivedSet{ArchiveList(names.begin(), names.end())};
  };
  if (!c.testsToRun.empty()) {
    TRY(ref(ap::kTcTestsToRun, strings(c.testsToRun)));
    TRY(ref(ap::kTcTestIdentifiersToRun, ArchivedTestIdentifierSet{splitTestIdentifiers(c.testsToRun, false)}));
  }
  if (!c.testsToSkip.empty()) {
    TRY(ref(ap::kTcTestsToSkip, strings(c.testsToSkip)));
    TRY(ref(ap::kTcTestIdentifiersToSkip, ArchivedTestIdentifierSet{splitTestIdentifiers(c.testsToSkip, true)}));
  }
  if (!c.testsToRun.empty() || !c.testsToSkip.empty()) {
    ArchivedTestSelection sel;
    if (!c.testsToRun.empty()) sel.identifiersToRun = ArchivedTestIdentifierSet{splitTestIdentifiers(c.testsToRun, false)};
    if (!c.testsToSkip.empty()) sel.identifiersToSkip = ArchivedTestIdentifierSet{splitTestIdentifiers(c.testsToSkip, true)};
    TRY(ref(ap::kTcTestSelection, sel));
  }

  for (std::string_view k : {ap::kTcReportActivities, ap::kTcReportResultsToIDE, ap::kTcTestsMustRunOnMainThread})
    table.set(n, k, Value::boolean(true));
  for (std::string_view k : {ap::kTcDisablePerformanceMetrics, ap::kTcEmitOSLogs, ap::kTcGatherLocalizableStringsData,
                             ap::kTcTestTimeoutsEnabled, ap::kTcTestsDrivenByIDE,
                             ap::kTcTreatMissingBaselinesAsFailures})
    table.set(n, k, Value::boolean(false));
  table.set(n, ap::kTcTestExecutionOrdering, Value::unsignedInteger(0));
  table.set(n, ap::kTcSystemAttachmentLifetime, Value::unsignedInteger(2));
  table.set(n, ap::kTcUserAttachmentLifetime, Value::unsignedInteger(0));
  for (std::string_view k : {ap::kTcBaselineFileRelativePath, ap::kTcBaselineFileURL,
                             ap::kTcDefaultTestExecutionTimeAllowance, ap::kTcMaximumTestExecutionTimeAllowance,
                             ap::kTcRandomExecutionOrderingSeed, ap::kTcTargetApplicationArguments,
                             ap::kTcTargetApplicationEnvironment})
    table.setUid(n, k, 0);
  return n;
}

template <class T, Result<uint64_t> (*Fn)(const T&, ObjectTable&)>
Result<uint64_t> entry(const ArchiveValue& v, ObjectTable& table) {
  return Fn(*v.get<T>(), table);
}

}  // namespace

void archive_detail::registerTestRunEncoders(ValueEncoderTable& t) {
  t[typeid(ArchivedTestConfiguration)] = entry<ArchivedTestConfiguration, encodeConfiguration>;
  t[typeid(ArchivedTestIdentifier)] = entry<ArchivedTestIdentifier, encodeIdentifier>;
  t[typeid(ArchivedTestIdentifierSet)] = entry<ArchivedTestIdentifierSet, encodeIdentifierSet>;
  t[typeid(ArchivedTestSelection)] = entry<ArchivedTestSelection, encodeSelection>;
}

}  // namespace tovrax::plist
