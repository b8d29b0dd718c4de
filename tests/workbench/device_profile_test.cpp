// The configuration profiles of a simulated device: list, install, remove with a failure in the
// middle, the exact display-name check, named profiles and their download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/http/http_server.h"
#include "app/catalogue.h"
#include "tables/tables.h"
#include "workbench/device_profile.h"
#include "workbench/tools_rig.h"

namespace tovrax::workbench {
namespace {

std::string mobileconfig(const std::string& id, const std::string& name) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         "<key>PayloadIdentifier</key><string>" + id + "</string>"
         "<key>PayloadDisplayName</key><string>" + name + "</string>"
         "<key>PayloadUUID</key><string>uuid-" + id + "</string>"
         "<key>PayloadVersion</key><integer>1</integer></dict></plist>";
}

class Profiles : public ToolsRig {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
  void SetUp() override {
    ToolsRig::SetUp();
    phone_ = &add({.udid = "A", .name = "A", .productVersion = "16.7"});
    select("A");
    std::lock_guard l(phone_->services->mu);
    phone_->services->profiles.clear();
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : svc_.GetProFileList().data) out.push_back(p["Identifier"]);
    return out;
  }
  SimPhone* phone_ = nullptr;
  DeviceProfileService svc_;
};

TEST_F(Profiles, InstallListRemoveWithOneFailure) {
  for (const char* id : {"one", "two", "three"})
    ASSERT_EQ(svc_.InstallProFile(file(std::string(id) + ".mobileconfig", mobileconfig(id, id))).status, 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"one", "two", "three"}));
  auto r = svc_.RemoveProFile({"one", "missing", "three"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("profile_remove_fail"), std::string::npos);
  EXPECT_NE(r.error.find("1 not removed: missing"), std::string::npos) << r.error;
  EXPECT_EQ(ids(), std::vector<std::string>{"two"});
  EXPECT_EQ(svc_.RemoveProFile({}).status, 0);
}

TEST_F(Profiles, CheckIsCaseSensitive) {
  ASSERT_EQ(svc_.InstallProFile(file("p.mobileconfig", mobileconfig("p", "System Debug Profile"))).status, 0);
  EXPECT_EQ(svc_.CheckProFile("System Debug Profile").status, 0);
  auto r = svc_.CheckProFile("system debug profile");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("descFile_missing"), std::string::npos);
}

TEST_F(Profiles, FilesThatCannotBeSentFailFirst) {
  auto r = svc_.InstallProFile(dir_ / "nope.mobileconfig");
  EXPECT_EQ(r.status, 1);
  std::string big = dir_ / "big.mobileconfig";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, kMaxProfileFileBytes + 1);  // sparse: nothing is written
  r = svc_.InstallProFile(big);
  EXPECT_NE(r.error.find("profile_file_too_large"), std::string::npos) << r.error;
  EXPECT_TRUE(ids().empty());
}

TEST_F(Profiles, NamedProfiles) {
  auto server = fakes::HttpServer::start().value();
  ::setenv(kProfileDownloadEnv, server->url("/profile").c_str(), 1);
  auto r = svc_.InstallProfile("NoSuchProfile");
  EXPECT_NE(r.error.find("profile_unknown"), std::string::npos) << r.error;
  EXPECT_EQ(server->requests(), 0);

  server->route("/profile", {200, mobileconfig("battery", "System Debug Profile")});
  r = svc_.InstallProfile("BatteryLife");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(server->received().at(0).target, "/profile?path=%2FiOS%2FiOS_Logs%2FBatteryLife.mobileconfig");
  EXPECT_EQ(ids(), std::vector<std::string>{"battery"});
  ::unsetenv(kProfileDownloadEnv);
  EXPECT_NE(svc_.InstallProfile("BatteryLife").error.find("profile_download_not_set"), std::string::npos);
}

// The device's refusal reaches the page as the catalogue's sentence in the current language, with the
// device's own reason as the detail and none of the reply's structure (braces, error domains).
TEST_F(Profiles, ARefusedProfileIsASentenceWithTheDevicesReason) {
  auto server = fakes::HttpServer::start().value();
  ::setenv(kProfileDownloadEnv, server->url("/profile").c_str(), 1);
  server->route("/profile", {200, "not a profile"});
  std::string notProfile = file("notaprofile.mobileconfig", "not a profile");
  for (const char* lang : {"en-US", "zh-CN"}) {
    ASSERT_TRUE(app::SetUiLanguage(lang));
    for (const auto& r : {svc_.InstallProFile(notProfile), svc_.InstallProfile("BatteryLife")}) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.data, app::Localize("profile_install_refused")) << lang;
      EXPECT_NE(r.error.find("The profile is not valid."), std::string::npos) << r.error;
      for (const char* raw : {"{", "}", "ErrorDomain", "ErrorChain", "MCProfileErrorDomain"})
        EXPECT_EQ(r.error.find(raw), std::string::npos) << raw << " in " << r.error;
    }
  }
  ::unsetenv(kProfileDownloadEnv);
  EXPECT_TRUE(ids().empty());
}

TEST(ProfileDownload, CompressedAnswersArriveAsTheProfile) {
  auto server = fakes::HttpServer::start().value();
  const std::string profile = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
  for (const char* encoding : fakes::kContentEncodings) {
    fakes::HttpAnswer a{200, profile};
    a.encoding = encoding;
    server->route("/p", a);
    auto r = downloadProfile(Context::background(), server->url("/p"));
    ASSERT_TRUE(r) << encoding << ": " << r.error().text();
    EXPECT_EQ(std::string(r->begin(), r->end()), profile) << encoding;
  }
}

TEST(ProfileDownload, FailuresCarryAShortExcerpt) {
  auto server = fakes::HttpServer::start().value();
  server->route("/missing", {404, std::string(300, 'x') + "TAIL"});
  server->route("/huge", {200, std::string(kMaxProfileDownloadBytes + 10, 'p')});
  auto r = downloadProfile(Context::background(), server->url("/missing"));
  ASSERT_FALSE(r);
  const std::string& t = r.error().text();
  EXPECT_NE(t.find("404"), std::string::npos);
  EXPECT_NE(t.find(std::string(256, 'x')), std::string::npos);
  EXPECT_EQ(t.find(std::string(257, 'x')), std::string::npos);
  EXPECT_EQ(t.find("TAIL"), std::string::npos);
  r = downloadProfile(Context::background(), server->url("/huge"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errProfileFileTooLarge));
  EXPECT_FALSE(downloadProfile(Context::background(), "http://example.invalid/p"));
}

}  // namespace
}  // namespace tovrax::workbench
