// The test-run configuration archive: the entries the configuration writes under each condition,
// the identifier, identifier-set and selection objects, and the splitting of test names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "plist/testrun_config.h"

namespace tovrax::plist {
namespace {

using namespace archive_test;

// The keys that every configuration writes (besides "$class").
const std::vector<std::string> kAlwaysKeys = {
    "sessionIdentifier", "testBundleURL", "initializeForUITesting", "IDECapabilities",
    "aggregateStatisticsBeforeCrash", "formatVersion",
    "reportActivities", "reportResultsToIDE", "testsMustRunOnMainThread",
    "disablePerformanceMetrics", "emitOSLogs", "gatherLocalizableStringsData", "testTimeoutsEnabled",
    "testsDrivenByIDE", "treatMissingBaselinesAsFailures",
    "testExecutionOrdering", "systemAttachmentLifetime", "userAttachmentLifetime",
    "baselineFileRelativePath", "baselineFileURL", "defaultTestExecutionTimeAllowance",
    "maximumTestExecutionTimeAllowance", "randomExecutionOrderingSeed", "targetApplicationArguments",
    "targetApplicationEnvironment"};

std::set<std::string> keysOf(const ValuePtr& dict) {
  std::set<std::string> out(dict->keys().begin(), dict->keys().end());
  out.erase("$class");
  return out;
}

ValuePtr at(const ValuePtr& objects, const ValuePtr& uid) { return objects->at(uid->bits()); }

ArchivedTestConfiguration minimalConfig() {
  ArchivedTestConfiguration c;
  c.sessionIdentifier = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  c.testBundleURL = "/private/var/containers/Bundle/Application/X/Runner.app/PlugIns/UITests.xctest";
  return c;
}

TEST(ArchiveTestRun, MinimalConfigurationWritesOnlyTheFixedEntries) {
  auto objects = objectsOf(minimalConfig());
  ASSERT_TRUE(objects);
  ValuePtr config = objects->at(1);
  EXPECT_EQ(canon(objects->at(2)), canon(classRec({"XCTestConfiguration", "NSObject"})));
  EXPECT_EQ(keysOf(config), std::set<std::string>(kAlwaysKeys.begin(), kAlwaysKeys.end()));

  // Scalars live in the object; references are appended in order: UUID, URL, capabilities, statistics.
  EXPECT_EQ(canon(config->get("initializeForUITesting")), "false");
  EXPECT_EQ(canon(config->get("formatVersion")), "2");
  EXPECT_EQ(canon(config->get("systemAttachmentLifetime")), "2");
  EXPECT_EQ(canon(config->get("userAttachmentLifetime")), "0");
  EXPECT_EQ(canon(config->get("reportActivities")), "true");
  EXPECT_EQ(canon(config->get("emitOSLogs")), "false");
  EXPECT_EQ(canon(config->get("targetApplicationEnvironment")), "@0");
  EXPECT_EQ(canon(config->get("sessionIdentifier")), "@3");
  EXPECT_EQ(canon(at(objects, config->get("sessionIdentifier"))->get("NS.uuidbytes")),
            "<101112131415161718191a1b1c1d1e1f>");
  EXPECT_EQ(canon(config->get("testBundleURL")), "@5");
  EXPECT_EQ(objects->at(7)->str(), "file://" + minimalConfig().testBundleURL);
  EXPECT_EQ(canon(config->get("IDECapabilities")), "@8");

  ValuePtr caps = at(objects, at(objects, config->get("IDECapabilities"))->get("capabilities-dictionary"));
  EXPECT_EQ(caps->get("NS.keys")->size(), 10u);
  for (const auto& v : caps->get("NS.objects")->items()) EXPECT_EQ(canon(at(objects, v)), "true");

  ValuePtr stats = at(objects, config->get("aggregateStatisticsBeforeCrash"));
  ASSERT_EQ(stats->get("NS.keys")->size(), 1u);
  EXPECT_EQ(at(objects, stats->get("NS.keys")->at(0))->str(), "XCSuiteRecordsKey");
  ValuePtr inner = at(objects, stats->get("NS.objects")->at(0));
  EXPECT_EQ(canon(inner->get("NS.keys")), "[]");
  EXPECT_EQ(at(objects, inner->get("$class"))->getString("$classname"), "NSDictionary");
}

TEST(ArchiveTestRun, OptionalEntriesFollowTheirConditions) {
  struct Case {
    const char* name;
    void (*edit)(ArchivedTestConfiguration&);
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"ui testing adds the automation framework",
       [](ArchivedTestConfiguration& c) { c.initializeForUITesting = true; }, {"automationFrameworkPath"}},
      {"module name", [](ArchivedTestConfiguration& c) { c.productModuleName = "AppTests"; }, {"productModuleName"}},
      {"bundle id alone adds nothing", [](ArchivedTestConfiguration& c) { c.targetApplicationBundleID = "com.x"; }, {}},
      {"path alone adds nothing", [](ArchivedTestConfiguration& c) { c.targetApplicationPath = "/A.app"; }, {}},
      {"both target fields",
       [](ArchivedTestConfiguration& c) {
         c.targetApplicationBundleID = "com.x";
         c.targetApplicationPath = "/A.app";
       },
       {"targetApplicationBundleID", "targetApplicationPath"}},
      {"tests to run", [](ArchivedTestConfiguration& c) { c.testsToRun = {"Suite"}; },
       {"testsToRun", "testIdentifiersToRun", "testSelection"}},
      {"tests to skip", [](ArchivedTestConfiguration& c) { c.testsToSkip = {"Suite/testA()"}; },
       {"testsToSkip", "testIdentifiersToSkip", "testSelection"}},
  };
  for (const auto& c : cases) {
    ArchivedTestConfiguration config = minimalConfig();
    c.edit(config);
    auto objects = objectsOf(config);
    ASSERT_TRUE(objects) << c.name;
    std::set<std::string> want(kAlwaysKeys.begin(), kAlwaysKeys.end());
    want.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(keysOf(objects->at(1)), want) << c.name;
  }

  ArchivedTestConfiguration ui = minimalConfig();
  ui.initializeForUITesting = true;
  auto objects = objectsOf(ui);
  ASSERT_TRUE(objects);
  EXPECT_EQ(canon(objects->at(1)->get("initializeForUITesting")), "true");
  EXPECT_EQ(at(objects, objects->at(1)->get("automationFrameworkPath"))->str(),
            "/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework");
}

TEST(ArchiveTestRun, TestsToRunAreASetAndIdentifiers) {
  ArchivedTestConfiguration config = minimalConfig();
  config.testsToRun = {"Suite/testA()", ""};
  auto objects = objectsOf(config);
  ASSERT_TRUE(objects);
  ValuePtr set = at(objects, objects->at(1)->get("testsToRun"));
  EXPECT_EQ(at(objects, set->get("$class"))->getString("$classname"), "NSSet");
  ASSERT_EQ(set->get("NS.objects")->size(), 2u);
  EXPECT_EQ(at(objects, set->get("NS.objects")->at(0))->str(), "Suite/testA()");
  EXPECT_EQ(at(objects, set->get("NS.objects")->at(1))->str(), "");  // kept as it is

  ValuePtr idSet = at(objects, objects->at(1)->get("testIdentifiersToRun"));
  EXPECT_EQ(canon(at(objects, idSet->get("$class"))), canon(classRec({"XCTTestIdentifierSet", "NSObject"})));
  ValuePtr list = at(objects, idSet->get("identifiers"));
  EXPECT_EQ(canon(at(objects, list->get("$class"))), canon(classRec({"NSMutableArray", "NSArray", "NSObject"})));
  // Suite/testA() gives two identifiers, the empty name two more.
  EXPECT_EQ(list->get("NS.objects")->size(), 4u);

  // The selection holds its own copy of the run set and no skip set.
  ValuePtr sel = at(objects, objects->at(1)->get("testSelection"));
  EXPECT_EQ(at(objects, sel->get("$class"))->getString("$classname"), "XCTTestSelection");
  EXPECT_NE(canon(sel->get("identifiersToRun")), canon(objects->at(1)->get("testIdentifiersToRun")));
  EXPECT_EQ(canon(sel->get("identifiersToSkip")), "@0");
}

TEST(ArchiveTestRun, SelectionWithOnlySkipsRefersToTheSkipSet) {
  ArchivedTestSelection sel;
  sel.identifiersToSkip = ArchivedTestIdentifierSet{{{{"Suite"}, 3}}};
  auto objects = objectsOf(sel);
  ASSERT_TRUE(objects);
  ValuePtr obj = objects->at(1);
  EXPECT_EQ(keysOf(obj), (std::set<std::string>{"testPredicate", "testPlan", "identifiersToRun", "identifiersToSkip"}));
  EXPECT_EQ(canon(obj->get("testPredicate")), "@0");
  EXPECT_EQ(canon(obj->get("testPlan")), "@0");
  EXPECT_EQ(canon(obj->get("identifiersToRun")), "@0");
  EXPECT_EQ(canon(obj->get("identifiersToSkip")), "@3");
  EXPECT_EQ(at(objects, at(objects, obj->get("identifiersToSkip"))->get("$class"))->getString("$classname"),
            "XCTTestIdentifierSet");
}

TEST(ArchiveTestRun, IdentifierFlagsFollowTheOptionBits) {
  struct Case {
    uint64_t options;
    std::set<std::string> flags;
  };
  const Case cases[] = {{7, {"oc", "ocm", "os"}}, {3, {"oc", "ocm"}}, {6, {"ocm", "os"}}, {0, {}}};
  for (const auto& c : cases) {
    auto objects = objectsOf(ArchivedTestIdentifier{{"Suite", "testA"}, c.options});
    ASSERT_TRUE(objects);
    ValuePtr obj = objects->at(1);
    std::set<std::string> flags;
    for (const char* k : {"oc", "ocm", "os"})
      if (auto v = obj->get(k)) {
        EXPECT_EQ(canon(v), "true");
        flags.insert(k);
      }
    EXPECT_EQ(flags, c.flags) << c.options;
    EXPECT_EQ(canon(obj->get("o")), std::to_string(c.options));
    EXPECT_EQ(canon(obj->get("a")), "@0");
    EXPECT_EQ(canon(objects->at(2)), canon(classRec({"XCTTestIdentifier", "NSObject"})));
    EXPECT_EQ(canon(obj->get("c")), "@3");
    EXPECT_EQ(canon(objects->at(3)), canon(Value::dict({{"$class", U(4)}, {"NS.objects", Value::array({U(5), U(6)})}})));
    EXPECT_EQ(canon(objects->at(4)), canon(classRec({"NSArray", "NSObject"})));
    EXPECT_EQ(objects->at(6)->str(), "testA");
  }
}

TEST(ArchiveTestRun, SplitTestIdentifiers) {
  using Ids = std::vector<ArchivedTestIdentifier>;
  struct Case {
    std::string name;
    bool skip;
    Ids want;
  };
  const Case cases[] = {
      {"Suite/testA()", false, {{{"Suite", "testA()"}, 0}, {{"Suite", "testA"}, 2}}},
      {"Suite/testA()", true, {{{"Suite", "testA()"}, 0}, {{"Suite", "testA"}, 6}, {{"Suite", "testA"}, 2}}},
      {"/Suite/", false, {{{"Suite"}, 3}, {{"Suite"}, 1}}},
      {"Suite", true, {{{"Suite"}, 3}, {{"Suite"}, 1}}},
      {"Module/Suite", false, {{{"Module", "Suite"}, 2}, {{"Module", "Suite"}, 1}}},
      {"Module/Suite", true, {{{"Module", "Suite"}, 6}, {{"Module", "Suite"}, 2}, {{"Module", "Suite"}, 1}}},
      {"A/B/testC()", true, {{{"A", "B", "testC()"}, 0}}},
      {"Suite/()", true, {{{"Suite", "()"}, 0}}},
      {"Suite/test(x:)", false, {{{"Suite", "test(x:)"}, 0}}},
      {"", false, {{{""}, 3}, {{""}, 1}}},
      {"//", false, {{{""}, 3}, {{""}, 1}}},
      {"A//B", false, {{{"A", "", "B"}, 2}, {{"A", "", "B"}, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitTestIdentifiers({c.name}, c.skip), c.want) << c.name << " skip=" << c.skip;

  // Several names: their identifiers in order.
  EXPECT_EQ(splitTestIdentifiers({"A", "B/t()"}, false),
            (Ids{{{"A"}, 3}, {{"A"}, 1}, {{"B", "t()"}, 0}, {{"B", "t"}, 2}}));
}

}  // namespace
}  // namespace tovrax::plist
