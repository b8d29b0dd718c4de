// The WhatsApp chat export through both doors, on the sample phone: a page or workbook that
// wrote media ends up inside its media folder, whichever door was used, and only once.
#include "dispatch/chat_exports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app/catalogue.h"
#include "base/files.h"
#include "dispatch/dispatch.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "tests/export/independent.h"
#include "extractors/wechat/wechat.h"
#include "tables/tables.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/dispatch/fake_dialogs.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"
#include "tests/fakes/sampletree/wechat.h"

namespace tovrax::dispatch {
namespace {

namespace fs = std::filesystem;

using SaveAnswers = testing::FakeDialogs;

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

std::string weChatAccount(const std::string& tree) {
  auto accounts = extractors::wechat::listAccounts(tree);
  EXPECT_TRUE(accounts && !accounts->empty());
  return accounts && !accounts->empty() ? accounts->front().id : "";
}

TEST_F(ChatExportDoors, WeChatChatPageAndWorkbook) {
  const std::string account = weChatAccount(tree());
  const std::string chat(sampletree::wechat::kFriend);
  ChatExportService bound;
  for (std::string bad : {"xlsx", "pdf"}) {
    auto r = bound.ExportUnbackWeChatMessages(tree(), account, chat, bad);
    EXPECT_EQ(r.data, app::Localize("export_type_unsupported")) << bad;
  }
  EXPECT_EQ(dialogs.asked, 0);

  std::string chosen = answer("w.html");
  auto page = bound.ExportUnbackWeChatMessages(tree(), account, chat, " HTML ");
  ASSERT_EQ(page.status, 0) << page.dump();
  fs::path folder = exporter::exportSiblingDir(chosen);
  EXPECT_EQ(page.data, (folder / "w.html").string());
  auto text = readTextFile(page.data.get<std::string>(), 64u << 20);
  ASSERT_TRUE(text);
  // Every page link resolves from the page's own place.
  std::regex link("(?:src|poster)=\"([^\"]+)\"");
  size_t links = 0;
  for (std::sregex_iterator it(text->begin(), text->end(), link), end; it != end; ++it, ++links)
    EXPECT_TRUE(fs::exists(folder / (*it)[1].str())) << (*it)[1].str();
  EXPECT_GT(links, 0u);
  EXPECT_NE(text->find("class=\"bubble media\""), std::string::npos);

  chosen = answer("w.xlsx");
  auto book = ChatExportService().ExportUnbackWeChatMessages(tree(), account, chat, "Excel");
  ASSERT_EQ(book.status, 0) << book.dump();
  folder = exporter::exportSiblingDir(chosen);
  auto x = exporter::testing::readIndependently("xlsx", book.data.get<std::string>());
  if (!x) GTEST_SKIP() << "no Debian python";
  const Json& rows = (*x)["sheets"][0]["rows"];
  auto messages = extractors::wechat::queryWeChatMessages(
      *extractors::wechat::resolveAccountDir(tree(), account), chat, -1, 0, false);
  ASSERT_TRUE(messages);
  ASSERT_EQ(rows.size(), messages->size() + 1);
  EXPECT_EQ(rows[0].size(), 11u);
  EXPECT_EQ(rows[0][9], "ID");
  std::set<int> pictureColumns;
  for (const auto& [name, list] : (*x)["drawings"].items())
    for (const auto& a : list) {
      pictureColumns.insert(a[0].get<int>());
      EXPECT_GE(a[1].get<int>(), 1) << "the heading row holds no picture";
      EXPECT_EQ((*x)["sheets"][0]["heights"][std::to_string(a[1].get<int>() + 1)], 84.0);
    }
  EXPECT_TRUE(pictureColumns.count(8)) << "message pictures in column I";
  EXPECT_TRUE(pictureColumns.count(5)) << "sender avatars in column F";
  for (size_t i = 1; i < rows.size(); i++) {
    std::string cell = rows[i][7];
    for (size_t from = 0; !cell.empty() && from <= cell.size();) {
      size_t to = cell.find('\n', from);
      std::string one = cell.substr(from, to == std::string::npos ? std::string::npos : to - from);
      EXPECT_TRUE(fs::exists(folder / one)) << one;
      if (to == std::string::npos) break;
      from = to + 1;
    }
  }
}

TEST_F(ChatExportDoors, WeChatContacts) {
  const std::string account = weChatAccount(tree());
  ChatExportService bound;
  EXPECT_EQ(bound.ExportUnbackWeChatContacts(tree(), account, "html", {}).data, app::Localize("export_type_unsupported"));
  auto none = bound.ExportUnbackWeChatContacts(tree(), account, "csv", {"wxid_notafriend"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.data, app::Localize("export_no_data"));
  EXPECT_EQ(dialogs.asked, 0);

  answer("c.csv");
  auto one = bound.ExportUnbackWeChatContacts(tree(), account, "csv",
                                              {std::string(sampletree::wechat::kFriend), "wxid_notafriend"});
  ASSERT_EQ(one.status, 0) << one.dump();
  auto csv = exporter::testing::readIndependently("csv", one.data.get<std::string>());
  if (csv) {
    ASSERT_EQ(csv->size(), 2u);
    EXPECT_EQ((*csv)[1][2], sampletree::wechat::kFriend);
    EXPECT_EQ((*csv)[1].size(), 6u);
  }

  std::string chosen = answer("c.xlsx");
  auto all = bound.ExportUnbackWeChatContacts(tree(), account, "Excel", {});
  ASSERT_EQ(all.status, 0) << all.dump();
  auto x = exporter::testing::readIndependently("xlsx", all.data.get<std::string>());
  if (!x) GTEST_SKIP() << "no Debian python";
  const Json& rows = (*x)["sheets"][0]["rows"];
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0][3], "WeChat ID");
  fs::path folder = exporter::exportSiblingDir(chosen);
  size_t placed = 0;
  for (const auto& [name, list] : (*x)["drawings"].items())
    for (const auto& a : list) {
      placed++;
      EXPECT_EQ(a[0], 2) << "avatars in column C";
      int row = a[1].get<int>();
      EXPECT_TRUE(fs::exists(folder / rows[row][1].get<std::string>()));
    }
  EXPECT_GT(placed, 0u);
}

}  // namespace
}  // namespace tovrax::dispatch
