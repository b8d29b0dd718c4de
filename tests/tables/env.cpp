#include "env.h"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "tables/tables.h"

namespace tovrax::tables::testing {

std::vector<std::string> dictionarySamples(int count, int seed) {
  static const char* words[] = {"今天", "晚上", "一起", "吃饭", "好的", "明天", "见", "[微笑]", "哈哈",
                                "<msg><appmsg><title>", "</title></appmsg></msg>", "wxid_", "@chatroom",
                                "收到", "谢谢", "我们", "会议", "下午", "三点", "地址"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    int n = 8 + static_cast<int>(rng() % 24);
    for (int j = 0; j < n; ++j) s += words[rng() % std::size(words)];
    s += std::to_string(rng() % 1000);
    out.push_back(std::move(s));
  }
  return out;
}

Bytes trainDictionary(int seed) {
  auto samples = dictionarySamples(2000, seed);
  std::string all;
  std::vector<size_t> sizes;
  for (const auto& s : samples) {
    all += s;
    sizes.push_back(s.size());
  }
  Bytes dict(8192);
  size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), all.data(), sizes.data(),
                                   static_cast<unsigned>(sizes.size()));
  EXPECT_FALSE(ZDICT_isError(n)) << ZDICT_getErrorName(n);
  dict.resize(ZDICT_isError(n) ? 0 : n);
  return dict;
}

Bytes compressWithDictionary(const std::string& data, const Bytes& dict) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress_usingDict(c, out.data(), out.size(), data.data(), data.size(), dict.data(), dict.size(), 3);
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::filesystem::path makeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("tovrax-tables-" + tag + "-XXXXXX")).string();
  char* p = mkdtemp(tmpl.data());
  EXPECT_NE(p, nullptr);
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

namespace {

Bytes gDict;

class TablesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = makeTempDir("res");
    std::filesystem::create_directories(dir_ / "zstd");
    gDict = trainDictionary(1);
    std::ofstream(dir_ / "zstd" / "chat.dict", std::ios::binary)
        .write(reinterpret_cast<const char*>(gDict.data()), static_cast<std::streamsize>(gDict.size()));
    std::ofstream(dir_ / "zstd" / ".keep");  // empty: skipped
    auto st = initAll(dir_);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] auto* const gEnv = ::testing::AddGlobalTestEnvironment(new TablesEnvironment);

}  // namespace

const Bytes& resourceDictionary() { return gDict; }

}  // namespace tovrax::tables::testing
