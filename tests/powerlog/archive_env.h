// A data folder of its own for each test, the lookup tables built, and the archive's hooks reset.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/datadirs.h"
#include "app/settings.h"
#include "fakes/device/temp_dir.h"
#include "fakes/powerlog/powerlog_gen.h"
#include "powerlog/archive.h"
#include "powerlog/sync.h"
#include "tables/tables.h"
#include "workbench/registry.h"

namespace tovrax::powerlog {

inline constexpr const char* kTestUdid = "00008030-001A2B3C4D5E6F70";

class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("")); }
  void SetUp() override {
    app::settings().set(app::kDataDirKey, tmp_.path());
    resetArchiveHooks();
    resetSyncDeps();
    dir_ = archiveDirFor(kTestUdid).value();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    resetArchiveHooks();
    resetSyncDeps();
  }

  // A generated log in the archive folder.
  std::string writeLog(const std::string& name, const fakes::PowerLogSpec& spec) {
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(fakes::writePowerLogDb(path, spec));
    return path;
  }
  void writeText(const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((dir_ / name).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  bool has(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fakes::TempDir tmp_;
  std::filesystem::path dir_;
};

// The same with the test's device selected, as the bound methods need.
class SelectedArchiveTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    DeviceHandle handle;
    handle.UDID = kTestUdid;
    handle.Properties.ConnectionType = "USB";
    workbench::resetSelectionForTest();
    ASSERT_TRUE(workbench::commitSelection(handle, workbench::beginSelection()).second);
  }
  void TearDown() override {
    workbench::resetSelectionForTest();
    ArchiveTest::TearDown();
  }
};

// 2024-05-01 00:00:00 in UTC+8, and one spec of that whole local day.
inline constexpr int64_t kMay1 = 1714521600 - 28800;
inline fakes::PowerLogSpec dayOf(int64_t start, int64_t tz = 28800) {
  fakes::PowerLogSpec s;
  s.start = start;
  s.end = start + 86400 - 3600;
  s.step = 3600;
  s.tzOffset = tz;
  return s;
}

}  // namespace tovrax::powerlog
