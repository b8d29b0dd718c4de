#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <thread>

#include "env.h"
#include "tables/chat.h"
#include "tables/zstd_decoder.h"

namespace tovrax::tables {
namespace {

using testing::compressWithDictionary;
using testing::makeTempDir;
using testing::trainDictionary;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

void writeFile(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir("zstd"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST(ChatZstdDecoder, DecodesDictionaryFramedBlobWithTheResourceDictionary) {
  const Bytes& dict = testing::resourceDictionary();
  ASSERT_FALSE(dict.empty());
  EXPECT_EQ(chatZstdDecoder().dictionaryCount(), 1u) << "the empty .keep file must be skipped";
  const std::string msg = "今天晚上一起吃饭[微笑]好的明天见";
  Bytes blob = compressWithDictionary(msg, dict);
  ASSERT_TRUE(hasZstdFrameMagic(blob));
  ASSERT_NE(ZSTD_getDictID_fromFrame(blob.data(), blob.size()), 0u);
  auto out = chatZstdDecoder().decodeAll(blob);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(text(*out), msg);
}

TEST(ZstdDecoder, PicksTheDictionaryEachFrameNames) {
  Bytes d1 = trainDictionary(1), d2 = trainDictionary(2);
  unsigned id1 = ZSTD_getDictID_fromDict(d1.data(), d1.size()), id2 = ZSTD_getDictID_fromDict(d2.data(), d2.size());
  ASSERT_NE(id1, id2);
  auto dec = ZstdDecoder::create({d1, d2});
  ASSERT_TRUE(dec.has_value()) << dec.error().text();
  Bytes blob = compressWithDictionary("第一帧 wxid_abc", d1);
  Bytes second = compressWithDictionary("第二帧 @chatroom", d2);
  blob.insert(blob.end(), second.begin(), second.end());
  auto out = (*dec)->decodeAll(blob);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(text(*out), "第一帧 wxid_abc第二帧 @chatroom");
}

TEST(ZstdDecoder, FramesWithoutDictionaryAndErrors) {
  auto dec = ZstdDecoder::create({});
  ASSERT_TRUE(dec.has_value());
  const std::string plain = "plain frame without a dictionary";
  Bytes blob(ZSTD_compressBound(plain.size()));
  blob.resize(ZSTD_compress(blob.data(), blob.size(), plain.data(), plain.size(), 1));
  auto out = (*dec)->decodeAll(blob);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text(*out), plain);

  // A frame naming a dictionary the decoder does not have.
  Bytes framed = compressWithDictionary("needs a dictionary", trainDictionary(3));
  auto missing = (*dec)->decodeAll(framed);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("unknown dictionary"), std::string::npos);

  // A truncated frame and bytes that are no frame at all.
  Bytes cut(blob.begin(), blob.end() - 3);
  EXPECT_FALSE((*dec)->decodeAll(cut).has_value());
  const uint8_t junk[] = {0x28, 0xB5, 0x2F, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE((*dec)->decodeAll(junk).has_value());
}

TEST(ZstdDecoder, RefusesOutputBeyondItsLimit) {
  auto dec = ZstdDecoder::create({}, 1000);
  ASSERT_TRUE(dec.has_value());
  std::string big(5000, 'a');
  Bytes blob(ZSTD_compressBound(big.size()));
  blob.resize(ZSTD_compress(blob.data(), blob.size(), big.data(), big.size(), 1));
  auto out = (*dec)->decodeAll(blob);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().text().find("exceeds"), std::string::npos);
}

TEST(ZstdDecoder, ConcurrentDecodesShareTheDictionaries) {
  Bytes d = trainDictionary(4);
  auto dec = ZstdDecoder::create({d});
  ASSERT_TRUE(dec.has_value());
  std::vector<std::string> msgs;
  std::vector<Bytes> blobs;
  for (int i = 0; i < 8; ++i) {
    msgs.push_back("消息 " + std::to_string(i) + " 今天下午三点会议");
    blobs.push_back(compressWithDictionary(msgs.back(), d));
  }
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto out = (*dec)->decodeAll(blobs[t]);
        if (!out || text(*out) != msgs[t]) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST_F(TempDir, LoaderSkipsFoldersAndEmptyFiles) {
  Bytes d1 = trainDictionary(5), d2 = trainDictionary(6);
  writeFile(dir_ / "b.dict", d2);
  writeFile(dir_ / "a.dict", d1);
  writeFile(dir_ / "empty", {});
  std::filesystem::create_directory(dir_ / "sub");
  writeFile(dir_ / "sub" / "c.dict", trainDictionary(7));
  auto dec = loadZstdDictionaries(dir_);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->dictionaryCount(), 2u);
  EXPECT_TRUE(dec->hasDictionary(ZSTD_getDictID_fromDict(d1.data(), d1.size())));
  auto out = dec->decodeAll(compressWithDictionary("二号词典", d2));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text(*out), "二号词典");
}

TEST_F(TempDir, LoaderFallsBackToNoDictionaries) {
  // A missing folder.
  auto none = loadZstdDictionaries(dir_ / "missing");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->dictionaryCount(), 0u);
  // A file that is not a dictionary spoils the whole set, as the format's loaders do.
  writeFile(dir_ / "a.dict", trainDictionary(8));
  const std::string note = "not a dictionary";
  writeFile(dir_ / "readme.txt", Bytes(note.begin(), note.end()));
  auto spoiled = loadZstdDictionaries(dir_);
  ASSERT_NE(spoiled, nullptr);
  EXPECT_EQ(spoiled->dictionaryCount(), 0u);
  const std::string plain = "still decodes plain frames";
  Bytes blob(ZSTD_compressBound(plain.size()));
  blob.resize(ZSTD_compress(blob.data(), blob.size(), plain.data(), plain.size(), 1));
  auto out = spoiled->decodeAll(blob);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text(*out), plain);
}

TEST(ZstdDecoder, FrameMagic) {
  const uint8_t framed[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
  const uint8_t shorty[] = {0x28, 0xB5, 0x2F};
  const uint8_t other[] = {0x28, 0xB5, 0x2F, 0xFE};
  EXPECT_TRUE(hasZstdFrameMagic(framed));
  EXPECT_FALSE(hasZstdFrameMagic(shorty));
  EXPECT_FALSE(hasZstdFrameMagic(other));
}

}  // namespace
}  // namespace tovrax::tables
