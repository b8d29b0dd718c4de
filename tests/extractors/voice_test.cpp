// Voice messages: the WAV header, SILK through the decoder worker (the test-made tone), the
// conversion cache, loading, data URLs and the export copy, and workers that hang, die, misanswer
// or cannot start. sox reads what we write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/datadirs.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/log.h"
#include "export/media_folder.h"
#include "extractors/voice/silk_worker.h"
#include "extractors/voice/voice.h"
#include "extractors/wechat/chat_export.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/wechat.h"

namespace tovrax::extractors::voice {
namespace {

namespace fs = std::filesystem;
namespace sw = sampletree::wechat;
using fakes::TempDir;

// Without the variable the scripts are looked for under the working directory, so the test must
// then be started from the top of the source tree.
fs::path sourceDir() {
  const char* s = std::getenv("TOVRAX_SOURCE_DIR");
  return s ? fs::path(s) : fs::current_path();
}
SilkWorkerOptions realWorker() { return {.node = "node", .script = sourceDir() / "tools/silkworker/worker.mjs"}; }
// The decoder module and the tone come from tools/silkworker, which scripts/setup.sh installs.
bool decoderInstalled() {
  // An empty tone counts as not installed too, since the tests that use it would have nothing to
  // decode.
  return !sw::toneSilk().empty() && fs::exists(sourceDir() / "tools/silkworker/node_modules/silk-wasm/package.json");
}
// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave just the helper, and the caller would run on.
#define REQUIRE_DECODER() \
  if (!decoderInstalled()) GTEST_SKIP() << "tools/silkworker is not installed (scripts/setup.sh)"

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Reads four bytes, lowest first, without checking the length, so the caller must know that at + 3
// is inside the buffer. C0 5D 00 00 gives 0x5DC0, which is 24000.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// ASSERT_TRUE needs a function that returns void and leaves only this one. The test that called it
// is marked as failed but goes on.
void put(const fs::path& p, ByteView data) {
  ASSERT_TRUE(ensureDir(p.parent_path()));
  ASSERT_TRUE(writeFileAtomic(p, data));
}
// Gives back what the command writes to standard output and drops its exit status. Callers add
// 2>&1 to see error text as well. If the pipe cannot be opened the answer is empty, so a later
// search in it fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}
// A path that cannot be read gives 0, which equals none of the modes expected below, so a missing
// file fails the comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Each test gets its own data directory and a fresh shared worker on the real script.
class Voice : public ::testing::Test {
 protected:
  // The skip comes before any setting is touched. In SetUp it also keeps the test body from
  // running, though TearDown still runs.
  void SetUp() override {
    REQUIRE_DECODER();
    // The directory lies under the absolute temporary path, which the cache needs: with a relative
    // one nothing is cached.
    app::settings().set(app::kDataDirKey, (fs::path(data_.path()) / "data").string());
    configureSilkWorker(realWorker());
  }
  // The worker and the settings belong to the whole process, not to this object. Without this
  // reset a later test would find a running worker and a data directory that was removed with
  // data_.
  void TearDown() override {
    stopSharedSilkWorker();
    app::settings().set(app::kDataDirKey, "");
  }
  // Counts what reached the shared worker. Tests compare the number before and after a call: no
  // change means the cache answered, one more means a real decode.
  int64_t requests() { return sharedSilkWorker().requests(); }
  TempDir data_;
};

// The sample is 48000 bytes of 16-bit mono, so 24000 samples or one second at 24000 Hz. The header
// adds 44 bytes, which makes 48044. The RIFF size field leaves out its own 8-byte start and so
// holds 48036.
TEST(WavHeader, FieldsAndRefusals) {
  Bytes pcm(48000, 0x11);
  auto wav = wavHeader(pcm, 24000);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 48044u);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_EQ(le32(*wav, 4), 48036u);
  EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(*wav, 16), 16u);
  // One read covers two neighbouring 16-bit fields: the low half is the format, the high half the
  // channel count. The check at offset 32 works the same way.
  EXPECT_EQ(le32(*wav, 20), 1u | 1u << 16) << "PCM, one channel";
  EXPECT_EQ(le32(*wav, 24), 24000u);
  // Bytes per second: 24000 samples of 2 bytes each.
  EXPECT_EQ(le32(*wav, 28), 48000u);
  EXPECT_EQ(le32(*wav, 32), 2u | 16u << 16) << "block align 2, 16 bits";
  EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
  EXPECT_EQ(le32(*wav, 40), 48000u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav->begin() + 44));

  // Each row breaks one rule. Sizes 0 and 3 fail with a good rate, as a 16-bit sample needs two
  // bytes. Size 4 is acceptable, so those rows can fail only by their rate.
  struct Case {
    size_t size;
    int rate;
    const Sentinel* error;
  } cases[] = {{0, 24000, &errPcmEmptyOrOdd}, {3, 24000, &errPcmEmptyOrOdd}, {4, 0, &errBadWavParameters},
               {4, -1, &errBadWavParameters}};
  for (const auto& c : cases) {
    auto r = wavHeader(Bytes(c.size, 0), c.rate);
    ASSERT_FALSE(r) << c.size << "/" << c.rate;
    EXPECT_TRUE(r.error().is(*c.error)) << r.error().text();
  }
}

// The tone comes in two forms, with a leading tag byte and without. Both must decode to identical
// bytes, while a different tag byte, another container and empty input are all refused with
// errNotSilk.
TEST_F(Voice, ToneDecodesInBothFormsAndSoxReadsIt) {
  Bytes tagged = sw::toneSilk(), plain = sw::toneSilkPlain();
  Bytes wrongTag = plain;
  wrongTag.insert(wrongTag.begin(), 0x03);
  auto a = decodeSilkToWav(tagged);
  auto b = decodeSilkToWav(plain);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // 24000 samples of 2 bytes plus the 44-byte header.
  EXPECT_EQ(a->size(), 48044u) << "24000 samples";
  EXPECT_EQ(*a, *b);
  for (const Bytes& notSilk : {wrongTag, bytes("RIFF....WAVE"), Bytes{}}) {
    auto r = decodeSilkToWav(notSilk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errNotSilk));
  }

  fs::path file = fs::path(data_.path()) / "tone.wav";
  put(file, *a);
  std::string info = run("sox --i '" + file.string() + "' 2>&1");
  EXPECT_NE(info.find("Sample Rate    : 24000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
  EXPECT_NE(info.find("Duration       : 00:00:01.00"), std::string::npos) << info;
  // The -n stands for no output file, so sox just measures. Its stat report goes to standard
  // error, hence the 2>&1.
  std::string stat = run("sox '" + file.string() + "' -n stat 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(RMS\s+amplitude:\s+([0-9.]+))"))) << stat;
  double rms = std::stod(m[1]);
  // A sine of amplitude 8000 has an RMS of 8000 / 32768 / sqrt(2) = 0.173; SILK keeps it roughly.
  EXPECT_GT(rms, 0.12) << stat;
  // The bounds lie well to both sides of 0.173 because SILK is lossy. They still catch silence,
  // clipped sound or samples read in the wrong byte order.
  EXPECT_LT(rms, 0.22) << stat;
}

// Follows one cache entry through its life: made on the first request, reused on the second,
// rebuilt after damage and removed by clearAudioCache. The request counter shows which calls
// really decoded.
TEST_F(Voice, CacheIsUsedRebuiltAndPrivate) {
  const Bytes tone = sw::toneSilk();
  std::string path = audioCachePath(tone);
  fs::path dir = fs::path(data_.path()) / "data" / "temp" / std::string(kAudioCacheFolder);
  EXPECT_EQ(audioCacheDir(), dir.string());
  // The path is worked out from the bytes of the voice alone, so equal recordings share an entry
  // and no source name shows in the folder.
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex("[0-9a-f]{64}\\.wav")));
  EXPECT_EQ(fs::path(path).parent_path(), dir);

  int64_t before = requests();
  auto first = convertSilkToWav(tone);
  ASSERT_TRUE(first);
  EXPECT_EQ(requests(), before + 1);
  // Folder and file are open to their owner only, since the cache holds people's voice messages in
  // playable form.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto again = convertSilkToWav(tone);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(requests(), before + 1) << "the repeat is answered from the cache";

  // This entry has 4 + 4 + 4 + 40 = 52 bytes, long enough for a 44-byte header, but says AVI where
  // WAVE belongs. The other bad entry has 43 bytes, one too few. Together they test the content
  // check and the length check apart.
  std::string notWave = "RIFF" + std::string(4, '\0') + "AVI " + std::string(40, '\0');
  for (std::string bad : {std::string(43, 'R'), notWave}) {
    // Overwrites the real entry at the path the next conversion will look up.
    put(path, bytes(bad));
    int64_t n = requests();
    auto rebuilt = convertSilkToWav(tone);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, *first);
    EXPECT_EQ(requests(), n + 1) << bad.size() << " bytes: decoded again";
    auto onDisk = readFile(path, 1 << 20);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, *first) << "the bad entry is replaced";
  }

  clearAudioCache();
  EXPECT_FALSE(fs::exists(dir));

  // With a relative data directory there is no cache: every request decodes.
  app::settings().set(app::kDataDirKey, "relative/data");
  EXPECT_EQ(audioCacheDir(), "");
  EXPECT_EQ(audioCachePath(tone), "");
  int64_t n = requests();
  // Both calls must succeed and both must reach the worker, so the counter grows by two. A missing
  // cache costs time but does not make the conversion fail.
  ASSERT_TRUE(convertSilkToWav(tone));
  ASSERT_TRUE(convertSilkToWav(tone));
  EXPECT_EQ(requests(), n + 2);
  // A relative path would be resolved against the working directory, so this checks that no folder
  // was made there.
  EXPECT_FALSE(fs::exists("relative"));
  clearAudioCache();  // nothing to remove, nothing removed
}

// One account folder is read in three ways with different answers to bad input: loadAudioFile
// returns an error, audioDataURL an empty string, and exportMediaFile succeeds with an empty
// answer.
TEST_F(Voice, LoadDataURLAndExportCopy) {
  fs::path root = fs::path(data_.path()) / "acc";
  put(root / "v/a.silk", sw::toneSilkPlain());
  put(root / "v/3.aud", sw::toneSilk());
  put(root / "v/b.mp3", bytes("ID3 sample"));
  put(root / "v/c.xyz", bytes("unknown kind"));
  // The extension is known but there is no content, and loadAudioFile reports that as
  // errUnsupportedAudio.
  put(root / "v/empty.mp3", Bytes{});
  // The file really exists next to the account folder. A refusal of ../outside.mp3 therefore comes
  // from the path check and not from a missing file.
  put(fs::path(data_.path()) / "outside.mp3", bytes("ID3 outside"));

  auto silk = loadAudioFile(root, "v/a.silk", convertSilkToWav);
  ASSERT_TRUE(silk) << silk.error().text();
  EXPECT_EQ(silk->fileName, "a.wav");
  EXPECT_EQ(silk->mimeType, "audio/wav");
  EXPECT_EQ(silk->data.size(), 48044u);
  auto mp3 = loadAudioFile(root, "v/b.mp3", convertSilkToWav);
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->fileName, "b.mp3");
  EXPECT_EQ(mp3->mimeType, "audio/mpeg");
  EXPECT_EQ(mp3->data, bytes("ID3 sample"));
  struct Refused {
    std::string path;
    const Sentinel* error;
  } refused[] = {{"../outside.mp3", &errInvalidAudioPath}, {"", &errInvalidAudioPath},
                 {"v/c.xyz", &errUnsupportedAudio}, {"v/empty.mp3", &errUnsupportedAudio}};
  for (const auto& r : refused) {
    auto got = loadAudioFile(root, r.path, convertSilkToWav);
    ASSERT_FALSE(got) << r.path;
    EXPECT_TRUE(got.error().is(*r.error)) << r.path << ": " << got.error().text();
  }
  EXPECT_FALSE(loadAudioFile(root, "v/none.mp3", convertSilkToWav));

  // UklGR is how base64 text starts when the data starts with RIFF, so the prefix shows that the
  // .aud file was converted and not passed through.
  EXPECT_TRUE(audioDataURL(root, "v/3.aud").starts_with("data:audio/wav;base64,UklGR"));
  EXPECT_EQ(audioDataURL(root, "v/b.mp3"), "data:audio/mpeg;base64," + base64Encode(bytes("ID3 sample")));
  EXPECT_EQ(audioDataURL(root, "v/c.xyz"), "");
  EXPECT_EQ(audioDataURL(root, "../outside.mp3"), "");

  fs::path exportFile = fs::path(data_.path()) / "out" / "chat.html";
  auto folder = exporter::ExportMediaFolder::besideFile(exportFile.string());
  struct Export {
    std::string rel, answer;
    Bytes content;
  } exports[] = {
      {"v/a.silk", "media/a.wav", silk->data},
      {"v/3.aud", "media/3.wav", silk->data},
      {"v/b.mp3", "media/b.mp3", bytes("ID3 sample")},
      {"v/c.xyz", "media/c.xyz", bytes("unknown kind")},  // copied as it is
      {"v/b.mp3", "media/b_1.mp3", bytes("ID3 sample")},   // a second copy gets a free name
      {"../outside.mp3", "", {}},
      {"v/missing.mp3", "", {}},
      {"", "", {}},
  };
  // The rows share one folder and their order matters: the second v/b.mp3 gets b_1.mp3 because the
  // first has already taken b.mp3. Bad or missing paths give an empty answer without an error, so
  // a single lost file does not stop an export.
  for (const auto& e : exports) {
    auto got = exportMediaFile(&folder, root, e.rel);
    ASSERT_TRUE(got) << e.rel << ": " << got.error().text();
    EXPECT_EQ(*got, e.answer) << e.rel;
    if (e.answer.empty()) continue;
    auto written = readFile(folder.root() / e.answer, 1 << 20);
    ASSERT_TRUE(written) << e.answer;
    EXPECT_EQ(*written, e.content) << e.answer;
  }
  EXPECT_FALSE(fs::exists(fs::path(data_.path()) / "out" / "chat" / "media" / "outside.mp3"));
  // With no folder there is nowhere to copy to, and the answer is empty, not an error.
  auto none = exportMediaFile(nullptr, root, "v/b.mp3");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// Takes the conversion through the sheet builder: the last cell of the row names the converted
// file, and that file must exist under the same folder.
TEST_F(Voice, ChatExportRowsCarryTheConvertedVoice) {
  fs::path root = fs::path(data_.path()) / "acc";
  put(root / "Audio/x/2.aud", sw::toneSilk());
  wechat::WeChatMessage m;
  m.type = 34, m.voicePath = "Audio/x/2.aud";
  exporter::ExportMediaFolder folder(fs::path(data_.path()) / "out");
  auto sheet = wechat::buildChatSheetRows(root, "Ann", {m}, &folder);
  ASSERT_EQ(sheet.rows.size(), 1u);
  EXPECT_EQ(sheet.rows[0].back(), "media/2.wav");
  auto wav = readFile(folder.root() / "media/2.wav", 1 << 20);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 48044u);
}

// When decoding is impossible the two callers differ. The data URL is empty, while the export
// falls back to copying the SILK file under its own name.
TEST_F(Voice, WithoutNodeOrModuleNothingConvertsAndOneLineIsLogged) {
  fs::path root = fs::path(data_.path()) / "acc";
  put(root / "v/a.silk", sw::toneSilkPlain());
  // The worker script without its decoder module beside it.
  fs::path bare = fs::path(data_.path()) / "bare";
  ASSERT_TRUE(ensureDir(bare));
  // Just the script is copied. Its node_modules folder stays behind, so node starts but the
  // decoder cannot load.
  fs::copy_file(sourceDir() / "tools/silkworker/worker.mjs", bare / "worker.mjs");
  struct Case {
    std::string name;
    SilkWorkerOptions options;
    std::string reason;
  } cases[] = {
      {"no node", {.node = fs::path(data_.path()) / "no-such-node", .script = realWorker().script}, "node not found"},
      {"no module", {.node = "node", .script = bare / "worker.mjs"}, "decoder module missing"},
  };
  for (const auto& c : cases) {
    // Configuring anew for each case also gives each its own warning; both cases expect exactly
    // one.
    configureSilkWorker(c.options);
    // Made inside the loop, so the records of one case are not counted in the next.
    log::ScopedCapture capture;
    EXPECT_EQ(audioDataURL(root, "v/a.silk"), "") << c.name;
    auto folder = exporter::ExportMediaFolder::besideFile((fs::path(data_.path()) / c.name / "x.html").string());
    auto copied = exportMediaFile(&folder, root, "v/a.silk");
    ASSERT_TRUE(copied) << c.name;
    EXPECT_EQ(*copied, "media/a.silk") << c.name << ": the source is copied";
    auto written = readFile(folder.root() / *copied, 1 << 20);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, sw::toneSilkPlain());
    int warnings = 0;
    for (const auto& r : capture.sink().records()) {
      if (r.level != log::Level::warn) continue;
      warnings++;
      // Stops here if the record has no attributes, because the next line reads the first one.
      ASSERT_FALSE(r.attrs.empty());
      EXPECT_NE(r.attrs[0].value.find(c.reason), std::string::npos) << c.name << ": " << r.attrs[0].value;
    }
    EXPECT_EQ(warnings, 1) << c.name << ": two requests, one line";
  }
}

// Workers that misbehave after loading: each request fails as a decoding failure within its
// deadline, the worker is killed, and the next request starts another.
TEST(SilkWorkerFaults, HungDeadAndMisansweringWorkersAreReplaced) {
  // These tests need node but not the decoder module, as each worker script is written here.
  TempDir dir;
  // The scripts answer with one status byte and a four-byte length, lowest byte first. Status 2
  // with length 0 tells the parent that the worker has loaded.
  const std::string ready = "process.stdout.write(Buffer.from([2,0,0,0,0]));\n";
  // The huge length F0 FF FF FF reads as 4294967280, and the long error promises 1048576 bytes
  // that do not come. The setInterval calls keep those scripts alive, so it is the parent that
  // must end the request, not the death of the worker.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"hangs", ready + "process.stdin.on('data', () => {}); setInterval(() => {}, 1000);\n"},
      {"dies", ready + "process.stdin.on('data', () => process.exit(1));\n"},
      {"huge length", ready + "process.stdin.on('data', () => process.stdout.write(Buffer.from([0,0xf0,0xff,0xff,0xff])));"
                              "setInterval(() => {}, 1000);\n"},
      {"unknown status", ready + "process.stdin.on('data', () => process.stdout.write(Buffer.from([7,0,0,0,0])));"
                                 "setInterval(() => {}, 1000);\n"},
      {"long error", ready + "process.stdin.on('data', () => { const b = Buffer.alloc(5); b[0] = 1;"
                             "b.writeUInt32LE(1 << 20, 1); process.stdout.write(b) }); setInterval(() => {}, 1000);\n"},
  };
  for (const auto& c : cases) {
    // The position in the array names the script, so c has to be a reference into cases; the
    // address of a copy would give no index.
    fs::path script = fs::path(dir.path()) / (std::to_string(&c - cases) + ".mjs");
    put(script, bytes(c.body));
    // The short timeout keeps the hanging cases quick. The limit of ten seconds below leaves room
    // for a slow start of node.
    SilkWorker worker({.node = "node", .script = script, .requestTimeout = std::chrono::milliseconds(800)});
    // The second round shows the recovery: after the first failure pid() is -1, and the next
    // decode must start a new process, so starts() equals the round.
    for (int i = 1; i <= 2; i++) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = worker.decode(bytes("#!SILK_V3 any request"));
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_FALSE(r) << c.name;
      EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
      EXPECT_EQ(worker.pid(), -1) << c.name << ": the worker is gone";
      EXPECT_EQ(worker.starts(), i) << c.name << ": started again for the next request";
    }
  }
}

// Refusing bad input is an ordinary answer, unlike the faults above, so the same process must
// serve the next request.
TEST(SilkWorkerFaults, OneWorkerServesManyRequestsAndARefusalKeepsIt) {
  REQUIRE_DECODER();
  // A descriptor this process holds open without close-on-exec does not reach the worker.
  TempDir dir;
  fs::path marker = fs::path(dir.path()) / "held-open";
  // Opened without O_CLOEXEC on purpose. A child started by plain fork and exec would inherit it.
  int held = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(held, 0);
  SilkWorker worker(realWorker());
  ASSERT_TRUE(worker.decode(sw::toneSilk()));
  // The pid is read after the first decode, when the worker is known to be running.
  pid_t pid = worker.pid();
  std::error_code ec;
  // Linux lists the open descriptors of a process as links here, and none of them may lead to the
  // marker file.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    EXPECT_NE(fs::read_symlink(e.path(), ec), marker) << e.path();
  ::close(held);
  EXPECT_FALSE(worker.decode(bytes("no SILK here"))) << "the decoder refuses it";
  ASSERT_TRUE(worker.decode(sw::toneSilkPlain()));
  EXPECT_EQ(worker.pid(), pid);
  EXPECT_EQ(worker.starts(), 1);
  // The refused request counts as well: two tones and one refusal make three.
  EXPECT_EQ(worker.requests(), 3);
  worker.stop();
  // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
  // was not waited for would still be found, so stop() must also have reaped it.
  EXPECT_EQ(::kill(pid, 0), -1) << "stopped means gone";
}

}  // namespace
}  // namespace tovrax::extractors::voice
