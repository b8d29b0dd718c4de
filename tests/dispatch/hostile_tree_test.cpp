// A tree from someone else, on the sample phone: files and folders that are not the tree's own (a
// link out of it, a FIFO, a folder moved out and linked back) are refused with the translated
// refusal, every call answers, and the other rows of a call are answered as usual.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "app/catalogue.h"
#include "base/files.h"
#include "dispatch/dispatch.h"
#include "dispatch/media_collect.h"
#include "extractors/messages.h"
#include "extractors/notes.h"
#include "readers/photos/photos.h"
#include "export/dialogs.h"
#include "extractors/wechat/reader.h"
#include "extractors/wechat/wechat.h"
#include "extractors/whatsapp/reader.h"
#include "readers/health/health.h"
#include "readers/reminders_db.h"
#include "readers/service.h"
#include "readers/voicememos.h"
#include "readers/voicememos_db.h"
#include "tables/tables.h"
#include "tests/dispatch/fake_dialogs.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/no_tree_paths.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::dispatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "OUTSIDE-THE-TREE";

// The call on its own thread: a call that hangs (a FIFO opened blocking) fails the test instead of
// hanging it; its thread is left behind.
app::ResultEnvelope answered(const std::string& what, std::function<app::ResultEnvelope()> call) {
  auto done = std::make_shared<std::promise<app::ResultEnvelope>>();
  auto result = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << what << " never answered";
    return {1, "never answered", "never answered"};
  }
  return result.get();
}

class HostileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tables::initAll(tables::defaultResourceDir()));
    ASSERT_TRUE(app::SetUiLanguage("en-US"));
    ASSERT_TRUE(sampletree::writeUnbackTree(sampletree::buildPhone(), root()));
    fs::create_directories(outside());
    ASSERT_TRUE(writeFileAtomic(outside() / "secret.m4a", kOutside));
    exporter::setExportDialogs(&dialogs);
  }
  void TearDown() override { exporter::setExportDialogs(nullptr); }
  fs::path root() const { return fs::path(dir.path()) / "tree"; }
  fs::path outside() const { return fs::path(dir.path()) / "outside"; }
  fs::path memos() const { return root() / "Apps" / std::string(readers::voicememos::kGroup) / std::string(readers::voicememos::kFolder); }
  // Moves a folder of the tree out of it and links it back under its old name.
  void moveOut(const fs::path& folder) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    fs::path to = outside() / folder.filename();
    fs::rename(folder, to);
    fs::create_symlink(to, folder);
  }
  static void expectRefused(const app::ResultEnvelope& r, const std::string& what) {
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.data, app::Localize("backup_file_refused")) << what;
  }

  fakes::TempDir dir;
  testing::FakeDialogs dialogs;
};

TEST_F(HostileTree, FilesThatAreNotTheTreesOwnAreRefusedAndTheOthersRead) {
  fs::path linked = memos() / "Morning walk.m4a";
  fs::path fifo = memos() / "20251231 090000-ABCD0003.m4a";
  fs::remove(linked);
  fs::create_symlink(outside() / "secret.m4a", linked);
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path avatar = root() / "Apps/group.net.whatsapp.WhatsApp.shared/Media/Profile/15550002222-1767100000.jpg";
  ASSERT_TRUE(fs::remove(avatar));
  ASSERT_EQ(::mkfifo(avatar.c_str(), 0600), 0);
  const std::string tree = root().string();
  readers::SystemDataReaders sys;

  expectRefused(answered("link", [&] { return sys.ReadUnbackVoiceMemoAudio(tree, "Morning walk.m4a"); }), "link");
  expectRefused(answered("fifo", [&] { return sys.ReadUnbackVoiceMemoAudio(tree, fifo.filename().string()); }), "fifo");
  auto wav = answered("own", [&] { return sys.ReadUnbackVoiceMemoAudio(tree, "20260101 110000-ABCD0001.wav"); });
  ASSERT_EQ(wav.status, 0);
  EXPECT_TRUE(wav.data.get<std::string>().starts_with("data:audio/wav;base64,"));

  // The chat whose avatar is a FIFO is still listed, without that picture.
  extractors::whatsapp::WhatsAppReader wa;
  auto chats = answered("chats", [&] { return wa.ReadUnbackWhatsAppChats(tree); });
  ASSERT_EQ(chats.status, 0) << chats.error;
  EXPECT_NE(chats.data.dump().find("15550002222"), std::string::npos);

  // The export copies the recording of the tree and nothing from outside.
  fs::path dest = fs::path(dir.path()) / "export";
  fs::create_directories(dest);
  dialogs.answer = dest.string();
  auto memoList = sys.ReadUnbackVoiceMemos(tree);
  ASSERT_EQ(memoList.status, 0);
  auto copied = answered("export", [&] { return sys.ExportUnbackVoiceMemos(tree, memoList.data); });
  ASSERT_EQ(copied.status, 0) << copied.error;
  EXPECT_EQ(copied.data["Copied"], 1);
  EXPECT_NE(copied.data["Error"].get<std::string>(), "");
  // So does the media folder of a table export.
  auto memoRecords = readers::queryVoiceMemos(root()).value();
  auto beside = copyVoiceMemoFiles(root(), (dest / "memos.xlsx").string(), memoRecords);
  ASSERT_TRUE(beside) << beside.error().text();
  size_t copiedBeside = 0;
  for (const auto& rel : *beside) copiedBeside += !rel.empty();
  EXPECT_EQ(copiedBeside, 1u);
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (!e.is_regular_file()) continue;
    auto bytes = readFile(e.path(), 1 << 20);
    ASSERT_TRUE(bytes) << e.path();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()).find(kOutside), std::string::npos) << e.path();
  }
}

TEST_F(HostileTree, FoldersMovedOutAndLinkedBackAreRefused) {
  const std::string tree = root().string();
  extractors::wechat::WeChatReader wc;
  auto accounts = wc.ReadUnbackWeChatAccounts(tree);
  ASSERT_EQ(accounts.status, 0) << accounts.error;
  ASSERT_FALSE(accounts.data.empty());
  const std::string account = accounts.data[0]["ID"].get<std::string>();

  moveOut(root() / "Apps/group.net.whatsapp.WhatsApp.shared");
  moveOut(extractors::wechat::accountsDir(root()) / account);
  moveOut(root() / "Apps" / std::string(readers::reminders::kGroup) / std::string(readers::reminders::kContainer) /
          std::string(readers::reminders::kStores));
  moveOut(root() / "var/mobile/Library/Health");

  extractors::whatsapp::WhatsAppReader wa;
  readers::SystemDataReaders sys;
  readers::health::HealthReader health;
  expectRefused(answered("whatsapp", [&] { return wa.ReadUnbackWhatsAppChats(tree); }), "whatsapp chats");
  expectRefused(answered("wechat", [&] { return wc.ReadUnbackWeChatContacts(tree, account); }), "wechat contacts");
  expectRefused(answered("reminders", [&] { return sys.ReadUnbackReminders(tree); }), "reminders");
  expectRefused(answered("health", [&] { return health.ReadUnbackHealth(tree); }), "health");
  // The account list leaves the refused account out and answers the rest.
  auto after = answered("wechat accounts", [&] { return wc.ReadUnbackWeChatAccounts(tree); });
  ASSERT_EQ(after.status, 0) << after.error;
  EXPECT_EQ(after.data.dump().find(account), std::string::npos);
  EXPECT_EQ(answered("whatsapp avatar", [&] { return wa.ReadUnbackWhatsAppAccountAvatar(tree); }).data, "");
}

// The pictures' folder of a container that is otherwise the tree's own: its avatars would be read
// from outside, so the container is refused.
TEST_F(HostileTree, AWhatsAppPictureFolderMovedOutIsRefused) {
  moveOut(root() / "Apps/group.net.whatsapp.WhatsApp.shared/Media/Profile");
  const std::string tree = root().string();
  extractors::whatsapp::WhatsAppReader wa;
  expectRefused(answered("whatsapp", [&] { return wa.ReadUnbackWhatsAppChats(tree); }), "whatsapp chats");
  EXPECT_EQ(answered("whatsapp avatar", [&] { return wa.ReadUnbackWhatsAppAccountAvatar(tree); }).data, "");
}

// What a page gives as the tree is checked before anything is read from it: an empty, relative or
// root path, one that is no folder, and one longer than the system's path limit are refused with a
// translated message at once, and no answer repeats what was sent.
TEST(TreePath, WhatIsNoTreeIsRefusedAtOnceWithAShortAnswer) {
  ASSERT_TRUE(tables::initAll(tables::defaultResourceDir()));
  fakes::TempDir dir;
  const fs::path tree = fs::path(dir.path()) / "tree";
  fs::create_directories(tree);
  const std::string huge = "/" + std::string(size_t{10} << 20, 'a');
  const auto cases = fakes::noTreePaths(dir.path());
  extractors::MessagesReader sms;
  extractors::NotesReader notes;
  BackupDataDispatch data;
  readers::photos::PhotoReader photos;
  for (const char* language : {"en-US", "zh-CN"}) {
    ASSERT_TRUE(app::SetUiLanguage(language));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + c.path.substr(0, 60));
      for (const auto& r : {sms.ReadUnbackSMS(c.path), notes.ReadUnbackNotes(c.path), data.ReadUnbackData(c.path, "contacts"),
                            photos.ReadUnbackPhotoThumbnail(c.path, "DCIM", "a.jpg")}) {
        EXPECT_EQ(r.status, 1);
        if (c.message != fakes::kUnsafePath) EXPECT_EQ(r.data, app::Localize(c.message));
        EXPECT_LT(r.data.dump().size() + r.error.size(), 1024u) << "the answer repeats the argument";
      }
    }
    // A further path argument of a call is bounded alike.
    auto r = photos.ReadUnbackPhotoThumbnail(tree.string(), "DCIM", huge);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.data, app::Localize("backup_path_too_long"));
    // A tree without the data answers its empty list.
    EXPECT_EQ(sms.ReadUnbackSMS(tree.string()).data, Json::array());
    EXPECT_EQ(sms.ReadUnbackSMS(tree.string() + "/").data, Json::array());
  }
  ASSERT_TRUE(app::SetUiLanguage("en-US"));
}

}  // namespace
}  // namespace tovrax::dispatch
