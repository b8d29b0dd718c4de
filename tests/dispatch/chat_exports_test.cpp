// The WhatsApp chat export through both doors, on the sample phone: a page or workbook that
// wrote media ends up inside its media folder, whichever door was used, and only once.
#include "dispatch/chat_exports.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/catalogue.h"
#include "base/files.h"
#include "dispatch/dispatch.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "tables/tables.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::dispatch {
namespace {

namespace fs = std::filesystem;

class SaveAnswers : public exporter::ExportDialogs {
 public:
  std::optional<std::string> answer;
  int asked = 0;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions&) override {
    asked++;
    return answer;
  }
};

class ChatExportDoors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tables::initAll(tables::defaultResourceDir()));
    dir_ = new fakes::TempDir;
    ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), fs::path(dir_->path()) / "tree"));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    exporter::setExportDialogs(&dialogs);
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  static std::string tree() { return (fs::path(dir_->path()) / "tree").string(); }
  std::string answer(const std::string& name) {
    dialogs.answer = (fs::path(out.path()) / name).string();
    return *dialogs.answer;
  }
  static inline fakes::TempDir* dir_ = nullptr;
  SaveAnswers dialogs;
  fakes::TempDir out;
  const std::string chat = "15550002222@s.whatsapp.net";
};

TEST_F(ChatExportDoors, PageAndWorkbookMoveIntoTheirMediaFolderOnce) {
  BackupDataDispatch general;
  ChatExportService bound;
  struct Case {
    std::string format, file;
    bool viaGeneral;
  } cases[] = {{"html", "a.html", true}, {"HTML", "b.html", false}, {" Excel ", "c.xlsx", true},
               {"excel", "d.xlsx", false}};
  for (const auto& c : cases) {
    std::string chosen = answer(c.file);
    auto r = c.viaGeneral ? general.ExportUnbackData(tree(), "whatsapp-messages", c.format, R"({"ChatJID":")" + chat + "\"}")
                          : bound.ExportUnbackWhatsAppMessages(tree(), chat, c.format);
    ASSERT_EQ(r.status, 0) << r.dump();
    fs::path folder = exporter::exportSiblingDir(chosen);
    EXPECT_EQ(r.data, (folder / c.file).string()) << c.format;
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(fs::is_directory(folder / "media")) << c.format;
  }
  // A second finishing pass over a moved file leaves it where it is.
  fs::path moved = fs::path(exporter::exportSiblingDir((fs::path(out.path()) / "a.html").string())) / "a.html";
  auto again = finishExport(app::success(moved.string()), false);
  EXPECT_EQ(again.data, moved.string());
}

TEST_F(ChatExportDoors, FailuresAndCancel) {
  BackupDataDispatch general;
  auto badPayload = general.ExportUnbackData(tree(), "whatsapp-messages", "html", "not json");
  EXPECT_EQ(badPayload.status, 1);
  auto blank = general.ExportUnbackData(tree(), "whatsapp-messages", "html", R"({"ChatJID":"  "})");
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.data, app::Localize("export_whatsapp_no_chat"));
  for (const char* f : {"xlsx", "pdf"}) {
    auto r = general.ExportUnbackData(tree(), "whatsapp-messages", f, R"({"ChatJID":")" + chat + "\"}");
    EXPECT_EQ(r.status, 1) << f;
    EXPECT_EQ(r.data, app::Localize("export_type_unsupported"));
  }
  EXPECT_EQ(dialogs.asked, 0);
  dialogs.answer.reset();
  auto cancelled = ChatExportService().ExportUnbackWhatsAppMessages(tree(), chat, "html");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(cancelled.data.is_null());
  auto noContainer = ChatExportService().ExportUnbackWhatsAppMessages(out.path(), chat, "excel");
  EXPECT_EQ(noContainer.status, 0);
  EXPECT_TRUE(noContainer.data.is_null());
  EXPECT_EQ(dialogs.asked, 1);
}

}  // namespace
}  // namespace tovrax::dispatch
