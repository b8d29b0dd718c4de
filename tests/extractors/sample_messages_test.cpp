// The sample phone's messages as the reader answers them: what the page and its end-to-end test
// rely on.
#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "extractors/messages.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace tovrax::extractors {
namespace {

TEST(SampleMessages, ConversationsAttachmentsLinkAndPlugin) {
  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  fakes::TempDir dir;
  auto phone = sampletree::buildPhone();
  ASSERT_TRUE(sampletree::writeUnbackTree(phone, dir.path()));
  auto r = readMessages(dir.path());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 8u);
  std::map<int64_t, BackupMessage> by;
  for (auto& m : *r) by[m.id] = m;

  EXPECT_EQ(by[1].text, "Are we still on for Saturday?");
  EXPECT_EQ(by[1].peer, "+15551234567");
  EXPECT_EQ(by[1].date, 1767268800);
  EXPECT_TRUE(by[4].text.starts_with("Here is the trail map."));  // a text longer than 127 bytes
  EXPECT_EQ(by[4].peer, "alex@example.com");
  EXPECT_EQ(by[4].sender, "owner@example.com");

  ASSERT_EQ(by[3].attachments.size(), 1u);
  EXPECT_EQ(by[3].text, "");
  EXPECT_EQ(by[3].attachments[0].kind, "image");
  EXPECT_EQ(by[3].attachments[0].sourceApp, "Camera");
  ASSERT_EQ(by[4].attachments.size(), 1u);
  if (!sampletree::heicImage(8, 8, 1).empty()) {
    EXPECT_EQ(by[4].attachments[0].kind, "image");
  }
  ASSERT_EQ(by[5].attachments.size(), 1u);
  EXPECT_EQ(by[5].attachments[0].kind, "audio");
  EXPECT_EQ(by[5].attachments[0].filename, "Audio Message.caf");

  ASSERT_TRUE(by[6].richLink);
  EXPECT_EQ(by[6].richLink->title, "Coastal Trails of the Pacific");
  EXPECT_EQ(by[6].richLink->url, "https://www.example.com/trails");
  EXPECT_EQ(by[6].richLink->service, "example.com");
  EXPECT_EQ(by[6].richLink->iconID, 4);
  EXPECT_EQ(by[6].pluginApp, "Link");
  ASSERT_EQ(by[6].attachments.size(), 2u);
  EXPECT_TRUE(by[6].attachments[0].cardAsset);
  EXPECT_TRUE(by[6].attachments[1].cardAsset);
  EXPECT_TRUE(by[6].attachments[1].isImage);  // sniffed: no stored type or picture extension

  // The group: messages from me find their peer through the conversation's first member.
  EXPECT_EQ(by[7].peer, "+15559876543");
  EXPECT_EQ(by[7].sender, "");  // an account id is not an address
  EXPECT_EQ(by[8].pluginApp, "Find My");
  EXPECT_EQ(by[8].richTitle, "Shared a location");
  EXPECT_FALSE(by[8].richLink);
}

}  // namespace
}  // namespace tovrax::extractors
