/*
 * Checks how errors become the Status/Data/Error envelope that is handed to the page. The raw
 * error text is searched with an ordered table of patterns, and the first rule found names a
 * catalogue id whose text, in the current language, becomes Data. If no rule matches, the whole
 * text is tried as an id, and failing that it is shown as it is. Error keeps the raw text in every
 * case, so the order of the table and the catalogue's contents decide together what the user
 * reads.
 */
#include "app/envelope.h"

#include <gtest/gtest.h>

#include <set>

#include "app/catalogue.h"
#include "app/error_texts.h"
#include "device/lockdown.h"

namespace tovrax::app {
namespace {

class TranslateTest : public ::testing::Test {
 protected:
  // Most expected texts below are English literals. The tear-down returns to zh-CN, the language
  // that other tests in the same process start from.
  void SetUp() override { ASSERT_TRUE(SetUiLanguage("en-US")); }
  void TearDown() override { ASSERT_TRUE(SetUiLanguage("zh-CN")); }
};

TEST_F(TranslateTest, EveryRuleNamesAnIdOfBothCatalogues) {
  for (const auto& rule : errorRules()) {
    EXPECT_FALSE(rule.pattern.empty());
    // A missing id would not raise an error at run time: the lookup returns unknown ids unchanged,
    // and the user would see the bare id.
    EXPECT_TRUE(catalogueHas("en-US", rule.messageId)) << rule.messageId;
    EXPECT_TRUE(catalogueHas("zh-CN", rule.messageId)) << rule.messageId;
  }
}

TEST_F(TranslateTest, NoRuleIsShadowedByAnEarlierOne) {
  // A rule whose pattern contains an earlier rule's pattern could never be hit.
  auto rules = errorRules();
  // Each rule is compared with all the rules before it. Were "EOF" placed ahead of "unexpected
  // EOF", any text with the longer pattern would already stop at the shorter one.
  for (size_t j = 0; j < rules.size(); ++j)
    for (size_t i = 0; i < j; ++i)
      EXPECT_EQ(rules[j].pattern.find(rules[i].pattern), std::string_view::npos)
          << "rule " << j << " (" << rules[j].pattern << ") is shadowed by rule " << i << " (" << rules[i].pattern
          << ")";
}

TEST_F(TranslateTest, EachRuleHitsOnItsOwnPattern) {
  for (const auto& rule : errorRules()) {
    // The words on both sides show that a pattern is found anywhere in the text. They also
    // resemble real errors, where each layer puts its own context in front.
    auto env = translateErrorText(std::string("open service: ") + std::string(rule.pattern) + ": gone");
    EXPECT_EQ(env.data, Localize(rule.messageId)) << rule.pattern;
  }
}

TEST_F(TranslateTest, LowerLayerTextsGetTheirMessages) {
  // Near-identical texts must part ways here. "service unavailable" leads to dev_service_fail for
  // the screenshot service but to connection_exception for the file service. Likewise "lockdown:
  // InvalidHostID" has a message of its own, while "lockdown: InvalidService" falls through to the
  // general lockdown one.
  struct Case {
    std::string text;
    std::string id;
  } cases[] = {
      {"list devices: dial unix /var/run/usbmuxd: connect: no such file or directory", "ideviceService_fail"},
      {"dial unix /var/run/usbmuxd: connect: connection refused", "ideviceService_fail"},
      {"start service: service unavailable: \"com.apple.instruments.remoteserver.DVTSecureSocketProxy\"",
       "dev_service_fail"},
      {"screenshot: service unavailable: \"com.apple.mobile.screenshotr\"", "dev_service_fail"},
      {"open file service: service unavailable: \"com.apple.afc\"", "connection_exception"},
      {"read lockdown reply: i/o timeout", "timeout"},
      {"get device info: context deadline exceeded", "timeout"},
      {"start lockdown session: lockdown: InvalidHostID", "pair_stale"},
      {"pair: lockdown: PairingDialogResponsePending", "pair_pending"},
      {"start service: lockdown: PasswordProtected", "unlocked"},
      {"lockdown: the device closed the connection", "Lockdown_connection_failed"},
      {"backup: MBErrorDomain/208: MBErrorDomain_208_backup_password_missing", "MBErrorDomain_208_backup_password_missing"},
      {"backup: " + mobileBackupErrorText(211, "Find My is on"), "MBErrorDomain_211"},
      {"remove /Downloads/a.txt: afc: permission denied", "file_remove_PermDenied"},
      {"rename /a to /b: afc: object exists", "file_name_exists"},
      {"list devices: usbmux: cannot reach the USB multiplexer daemon (/var/run/usbmuxd)", "ideviceService_fail"},
      {"open lockdown: pair record not found", "pair_pending"},
      {"start service: lockdown: InvalidService", "Lockdown_connection_failed"},
      {"write export: write /home/u/x.csv: no space left on device", "backup_disk_full"},
      {"read frame: unexpected EOF", "connection_exception"},
      {"read frame: EOF", "connection_exception"},
      {"drop file: " + std::string(kRecordFileTooLargeText) + ": 5000000000 > 4294967296", "monitor_file_too_large"},
      {"list apps: " + std::string(kNoDeviceSelectedText), "not_select_device"},
      {"export monitor file: export_file", "export_file"},
  };
  // The comparison is between localized texts and not ids, because the envelope does not carry the
  // id.
  for (const auto& c : cases) EXPECT_EQ(translateErrorText(c.text).data, Localize(c.id)) << c.text;
}

// The search goes rule by rule through the whole text, not word by word through the rules. Moving
// a rule in the table can therefore change the message for texts that hold two patterns.
TEST_F(TranslateTest, FirstRuleInTheTableWinsWhateverThePositionInTheText) {
  // "EOF" stands first in the text, "PasswordProtected" first in the table.
  auto env = translateErrorText("EOF after PasswordProtected");
  EXPECT_EQ(env.data, Localize("unlocked"));
  // "i/o timeout" is ruled before the lockdown catch-all.
  EXPECT_EQ(translateErrorText("lockdown: i/o timeout").data, Localize("timeout"));
  // The password-missing variant is ruled before the plain code.
  EXPECT_EQ(translateErrorText("MBErrorDomain/208 MBErrorDomain_208_backup_password_missing").data,
            Localize("MBErrorDomain_208_backup_password_missing"));
}

TEST_F(TranslateTest, PatternsMatchOnlyInTheSameCase) {
  for (const char* text : {"read: eof", "I/O TIMEOUT", "Connection Refused"}) {
    auto env = translateErrorText(text);
    // With no rule and no id found, the raw text serves as the message too, so Data and Error are
    // equal and the user still sees something.
    EXPECT_EQ(env.data, text);
    EXPECT_EQ(env.error, text);
  }
}

TEST_F(TranslateTest, AWholeTextThatIsAnIdIsShownLocalized) {
  // This goes through the id lookup and not through a rule: if "timeout" were a pattern, the
  // sentence at the end of this test would be translated as well.
  EXPECT_EQ(translateErrorText("timeout").data, "Connection timed out, please restart tovrax");
  EXPECT_EQ(translateErrorText("connectex: No connection could be made because the target machine actively refused "
                               "it.")
                .data,
            "Server refused connect,please contact us");
  // An id among other words is no id: the raw text comes back.
  EXPECT_EQ(translateErrorText("a timeout happened").data, "a timeout happened");
}

// A lockdown request the device never answers times out on the daemon's socket, whose path the
// cause names: the message names the lockdown request, not a missing daemon.
TEST_F(TranslateTest, LockdownTimeOutIsNotAMissingDaemon) {
  // The wrapped text also contains "i/o timeout", which on its own gives the general timeout
  // message, and the path of the daemon's socket. The lockdown text at the front has to win over
  // both.
  Error err = wrap("device info", Error(std::string(kLockdownTimeoutText) + ": read unix /var/run/usbmuxd: i/o timeout",
                                        errTimeout));
  EXPECT_EQ(TranslateError(err).data,
            "The device did not answer in time: its lockdown service gave no reply. Unlock the device, reconnect it "
            "and try again");
  ASSERT_TRUE(SetUiLanguage("zh-CN"));
  EXPECT_EQ(TranslateError(err).data, "设备未及时响应：其锁定服务（lockdown）没有回复。请解锁设备，重新连接后重试");
}

TEST_F(TranslateTest, FailureKeepsTheRawTextAndTranslatesInTheCurrentLanguage) {
  // Each wrap puts its context and a colon in front, so the outermost layer comes first in the
  // joined text. No rule depends on what stands before its pattern.
  Error err = wrap("list apps", wrap("open lockdown", Error("read: i/o timeout")));
  auto en = TranslateError(err);
  EXPECT_EQ(en.status, 1);
  EXPECT_EQ(en.error, "list apps: open lockdown: read: i/o timeout");
  EXPECT_EQ(en.data, "Connection timed out, please restart tovrax");
  ASSERT_TRUE(SetUiLanguage("zh-CN"));
  // The same error object now gives the Chinese text: translation happens when the envelope is
  // built, not when the error is created.
  EXPECT_EQ(TranslateError(err).data, "连接超时，请重启托瓦助手");
}

TEST_F(TranslateTest, NoErrorGivesAnEmptyFailure) {
  auto env = TranslateError();
  // The status is 1 even without an error, so this call must not be used to report success.
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.toJson().dump(), R"({"Status":1,"Data":"","Error":""})");
}

TEST(Envelope, SerialisesAllThreeMembersInOrder) {
  EXPECT_EQ(success().dump(), R"({"Status":0,"Data":null,"Error":""})");
  // The keys are given as b, a to show that insertion order survives; the plain nlohmann type
  // would sort them.
  EXPECT_EQ(success(nlohmann::ordered_json{{"b", 1}, {"a", 2}}).dump(), R"({"Status":0,"Data":{"b":1,"a":2},"Error":""})");
  // A false value is real data and must not be mistaken for the null that stands for no data.
  EXPECT_EQ(success(false).dump(), R"({"Status":0,"Data":false,"Error":""})");
}

TEST(Envelope, FromResult) {
  // These tests have no fixture, so the language is set here instead of relying on what ran
  // before.
  ASSERT_TRUE(SetUiLanguage("zh-CN"));
  EXPECT_EQ(envelopeOf(Result<int>(7)).dump(), R"({"Status":0,"Data":7,"Error":""})");
  EXPECT_EQ(envelopeOf(Status{}).dump(), R"({"Status":0,"Data":null,"Error":""})");
  auto failed = envelopeOf(Result<int>(fail("boom")));
  // "boom" is neither matched by a rule nor an id, so it fills both members.
  EXPECT_EQ(failed.dump(), R"({"Status":1,"Data":"boom","Error":"boom"})");
}

}  // namespace
}  // namespace tovrax::app
