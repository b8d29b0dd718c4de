// The streaming app installer: the install stream of a package and of an app folder is read back
// with the device's reader (request, record count, CRC-32, headers, end marker), the limits of the
// ZIP headers, links out of the folder, and the status loop with progress, errors and its watchdog.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/context.h"
#include "device/framing.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/device/temp_dir.h"
#include "fakes/services/install_stream.h"
#include "fakes/services/sim_services.h"
#include "plist/plist.h"
#include "services/installation_proxy.h"
#include "services/streaming_installer.h"

namespace tovrax {
namespace {

using namespace std::chrono_literals;
using fakes::InstallStream;
using plist::Value;
using plist::ValuePtr;

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string infoPlist(const std::string& id) {
  return toString(plist::EncodePlistBytes(Value::dict({{"CFBundleIdentifier", id},
                                                       {"CFBundleName", "Demo"},
                                                       {"CFBundleShortVersionString", "2.0"},
                                                       {"CFBundleVersion", "20"}}),
                                          plist::PlistFormat::Xml)
                      .value());
}

// A package with a directory entry and two files, the first compressed.
std::string makeIpa(const std::string& path, const std::string& info, const std::string& binary) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_dir_add(z, "Payload/", ZIP_FL_ENC_UTF_8);
  auto add = [&](const char* name, const std::string& data) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
  };
  add("Payload/Demo.app/Info.plist", info);
  add("Payload/Demo.app/Demo", binary);
  zip_set_file_compression(z, 2, ZIP_CM_STORE, 0);
  zip_close(z);
  return path;
}

// The device end: reads the stream, then sends the status messages and waits for the host to close.
struct DevicePeer {
  std::future<Result<InstallStream>> result;
  std::thread thread;
  std::shared_ptr<std::promise<Result<InstallStream>>> promise = std::make_shared<std::promise<Result<InstallStream>>>();

  DevicePeer(StreamPtr s, std::vector<ValuePtr> replies, std::function<void(size_t)> beforeReply = nullptr,
             bool hangUp = false) {
    result = promise->get_future();
    thread = std::thread([s = std::move(s), replies, beforeReply, hangUp, p = promise]() mutable {
      auto is = fakes::readInstallStream(*s);
      bool okay = static_cast<bool>(is);
      p->set_value(std::move(is));
      if (okay)
        for (size_t i = 0; i < replies.size(); ++i) {
          if (beforeReply) beforeReply(i);
          if (!PlistFramer::EncodeTree(*s, replies[i])) break;
        }
      if (hangUp) (void)s->close();
      uint8_t b[256];
      while (s->read(b).value_or(0) > 0) {
      }
    });
  }
  ~DevicePeer() {
    if (thread.joinable()) thread.join();
  }
};

ValuePtr progressMsg(int pct, const char* status) {
  return Value::dict({{"InstallProgressDict", Value::dict({{"PercentComplete", pct}, {"Status", status}})}});
}
ValuePtr completeMsg() { return Value::dict({{"Status", "Complete"}}); }

struct Run {
  Status status;
  InstallStream stream;
  std::vector<std::pair<uint64_t, std::string>> progress;
};

Run install(const std::string& path, std::vector<ValuePtr> replies, bool hangUp = false) {
  auto [cl, pe] = socketPair().value();
  Run run;
  {
    DevicePeer peer(std::move(pe), std::move(replies), nullptr, hangUp);
    StreamingZipInstaller inst(Context::background(), std::move(cl));
    run.status = inst.Install(path, [&](uint64_t p, const std::string& s) { run.progress.emplace_back(p, s); });
    (void)inst.Close();
    auto is = peer.result.get();
    if (is) run.stream = std::move(*is);
    else ADD_FAILURE() << "device side: " << is.error().text();
  }
  return run;
}

void expectFixedHeaders(const InstallStream& is) {
  for (const auto& e : is.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.versionNeeded, 20);
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.dosTime, 0xBDEF);
    EXPECT_EQ(e.dosDate, 0x52EC);
    EXPECT_EQ(e.extra, zipExtraField());
    if (e.name.back() == '/') {
      EXPECT_EQ(e.crc, 0u);
      EXPECT_EQ(e.size, 0u);
    }
  }
  EXPECT_TRUE(is.endMarker);
}

ValuePtr metadataOf(const InstallStream& is) {
  EXPECT_GE(is.entries.size(), 2u);
  EXPECT_EQ(is.entries[1].name, "META-INF/com.apple.ZipMetadata.plist");
  return plist::DecodePlistTree(is.entries[1].data).value();
}

std::vector<std::string> names(const InstallStream& is) {
  std::vector<std::string> out;
  for (const auto& e : is.entries) out.push_back(e.name);
  return out;
}

TEST(StreamingInstaller, PackageIsReStreamedStored) {
  fakes::TempDir dir;
  std::string binary(100000, '\x7f');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31);
  std::string info = infoPlist("com.example.demo");
  auto ipa = makeIpa(dir / "Demo App.ipa", info, binary);
  auto run = install(ipa, {progressMsg(40, "ExtractingPackage"), completeMsg()});
  ASSERT_TRUE(run.status) << run.status.error().text();

  const auto& req = run.stream.request;
  EXPECT_EQ(req->getString("MediaSubdir"), "PublicStaging/Demo App.ipa");
  EXPECT_EQ(req->get("InstallTransferredDirectory")->asInt(), 1);
  EXPECT_EQ(req->get("UserInitiatedTransfer")->asInt(), 0);
  auto opts = req->get("InstallOptionsDictionary");
  ASSERT_TRUE(opts);
  for (const char* k : {"DisableDeltaTransfer", "IsUserInitiated", "PreferWifi"}) {
    EXPECT_TRUE(opts->get(k)->isInteger()) << k;
    EXPECT_EQ(opts->get(k)->asInt(), 1) << k;
  }
  EXPECT_EQ(opts->getString("PackageType"), "Customer");
  EXPECT_EQ(opts->getString("InstallDeltaTypeKey"), "InstallDeltaTypeSparseIPAFiles");

  EXPECT_EQ(names(run.stream), (std::vector<std::string>{"META-INF/", "META-INF/com.apple.ZipMetadata.plist",
                                                         "Payload/", "Payload/Demo.app/Info.plist",
                                                         "Payload/Demo.app/Demo"}));
  auto meta = metadataOf(run.stream);
  EXPECT_EQ(meta->get("RecordCount")->asInt(), 5);  // three entries, the leading one and the metadata
  EXPECT_EQ(meta->get("TotalUncompressedBytes")->asUint(), info.size() + binary.size());
  EXPECT_EQ(meta->get("StandardDirectoryPerms")->asInt(), 16877);
  EXPECT_EQ(meta->get("StandardFilePerms")->asInt(), -32348);
  EXPECT_EQ(meta->get("Version")->asInt(), 2);
  EXPECT_EQ(toString(run.stream.entries[3].data), info);  // decompressed on the way
  EXPECT_EQ(toString(run.stream.entries[4].data), binary);
  expectFixedHeaders(run.stream);
  EXPECT_EQ(run.progress, (std::vector<std::pair<uint64_t, std::string>>{{40, "ExtractingPackage"}, {100, "Complete"}}));
}

TEST(StreamingInstaller, AppFolderIsWalkedInOrder) {
  fakes::TempDir dir;
  std::string app = dir / "Demo.app";
  writeFile(app + "/Info.plist", infoPlist("com.example.folder"));
  writeFile(app + "/Demo", "binary");
  writeFile(app + "/Base.lproj/Main.strings", "\"a\" = \"b\";");
  std::filesystem::create_symlink("Demo", app + "/Alias");  // a link inside the folder is sent as its target
  auto run = install(app + "/", {completeMsg()});
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.stream.request->getString("MediaSubdir"), "PublicStaging/Demo.app.ipa");
  EXPECT_EQ(names(run.stream),
            (std::vector<std::string>{"META-INF/", "META-INF/com.apple.ZipMetadata.plist", "Payload/",
                                      "Payload/Demo.app/", "Payload/Demo.app/Alias", "Payload/Demo.app/Base.lproj/",
                                      "Payload/Demo.app/Base.lproj/Main.strings", "Payload/Demo.app/Demo",
                                      "Payload/Demo.app/Info.plist"}));
  auto meta = metadataOf(run.stream);
  EXPECT_EQ(meta->get("RecordCount")->asInt(), 6 + 3);  // six walked paths with the folder itself
  uint64_t total = 0;
  for (const char* p : {"", "/Alias", "/Base.lproj", "/Base.lproj/Main.strings", "/Demo", "/Info.plist"}) {
    struct stat st {};
    ::lstat((app + p).c_str(), &st);
    total += static_cast<uint64_t>(st.st_size);
  }
  EXPECT_EQ(meta->get("TotalUncompressedBytes")->asUint(), total);  // folders counted with their own size
  EXPECT_EQ(toString(run.stream.entries[4].data), "binary");
  expectFixedHeaders(run.stream);
}

TEST(StreamingInstaller, FolderWithTwoFilesCountsSixRecords) {
  fakes::TempDir dir;
  writeFile(dir / "A.app/one", "1");
  writeFile(dir / "A.app/two", "22");
  auto run = install(dir / "A.app", {completeMsg()});
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(metadataOf(run.stream)->get("RecordCount")->asInt(), 6);
}

TEST(StreamingInstaller, LinkOutOfTheFolderIsRefusedBeforeAnythingIsSent) {
  fakes::TempDir dir;
  writeFile(dir / "secret.txt", "host file");
  writeFile(dir / "A.app/Info.plist", infoPlist("com.x"));
  std::filesystem::create_symlink(dir / "secret.txt", dir / "A.app/leak");
  auto [cl, pe] = socketPair().value();
  StreamingZipInstaller inst(Context::background(), std::move(cl));
  auto st = inst.Install(dir / "A.app");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("leads out of the app folder"), std::string::npos) << st.error().text();
  (void)inst.Close();
  auto rest = readAll(*pe, 1 << 20);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST(StreamingInstaller, EntriesTheHeaderCannotHoldAreRefused) {
  struct Case {
    size_t nameLength;
    uint64_t size;
    bool ok;
  };
  for (const auto& c : {Case{65535, 0, true}, Case{65536, 0, false}, Case{10, 0xFFFFFFFEULL, true},
                        Case{10, 0xFFFFFFFFULL, false}, Case{10, 5ULL << 30, false}}) {
    SCOPED_TRACE(std::to_string(c.nameLength) + " " + std::to_string(c.size));
    auto st = checkZipEntryLimits(std::string(c.nameLength, 'n'), c.size);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().text().find("65535") != std::string::npos ||
                  st.error().text().find("4 GiB") != std::string::npos)
          << st.error().text();
    }
  }
  // The writer refuses before a byte goes out.
  auto [cl, pe] = socketPair().value();
  auto none = [](std::span<uint8_t>) -> Result<size_t> { return size_t{0}; };
  EXPECT_FALSE(writeZipEntryData(*cl, "big", 0, 1ULL << 32, none, {}));
  EXPECT_FALSE(writeZipLocalHeader(*cl, std::string(70000, 'd')));
  (void)cl->close();
  EXPECT_TRUE(readAll(*pe, 1 << 20).value().empty());
}

TEST(StreamingInstaller, FileOfFourGiBInAFolderIsRefused) {
  fakes::TempDir dir;
  writeFile(dir / "A.app/Info.plist", infoPlist("com.x"));
  {
    std::ofstream(dir / "A.app/huge");
  }
  ASSERT_EQ(::truncate((dir / "A.app/huge").c_str(), 4LL << 30), 0);  // sparse: nothing is written
  auto [cl, pe] = socketPair().value();
  StreamingZipInstaller inst(Context::background(), std::move(cl));
  auto st = inst.Install(dir / "A.app");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("4 GiB"), std::string::npos) << st.error().text();
  (void)inst.Close();
  EXPECT_TRUE(readAll(*pe, 1 << 20).value().empty());
}

TEST(StreamingInstaller, StatusMessages) {
  struct Case {
    const char* name;
    std::vector<ValuePtr> replies;
    bool ok;
    const char* errorText;
  };
  std::vector<Case> cases = {
      {"progress then complete", {progressMsg(10, "A"), progressMsg(90, "B"), completeMsg()}, true, nullptr},
      {"nested error", {progressMsg(10, "A"), Value::dict({{"InstallProgressDict", Value::dict({{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad signature"}})}})},
       false, "ApplicationVerificationFailed: bad signature"},
      {"empty error text", {Value::dict({{"InstallProgressDict", Value::dict({{"Error", ""}})}})}, false,
       "install failed"},
      {"system too old", {Value::dict({{"InstallProgressDict", Value::dict({{"Error", "DeviceOSVersionTooLow"}, {"ErrorDescription", "needs 17.0"}})}})},
       false, "newer system version"},
      {"neither completion nor progress", {Value::dict({{"Status", "Weird"}})}, false, "\"Weird\""},
  };
  fakes::TempDir dir;
  writeFile(dir / "A.app/f", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = install(dir / "A.app", c.replies);
    EXPECT_EQ(static_cast<bool>(run.status), c.ok);
    if (!run.status) {
      EXPECT_NE(run.status.error().text().find(c.errorText), std::string::npos) << run.status.error().text();
    }
  }
}

TEST(StreamingInstaller, DeviceHangingUpBeforeCompletionFails) {
  fakes::TempDir dir;
  writeFile(dir / "A.app/f", "x");
  auto run = install(dir / "A.app", {progressMsg(10, "A")}, /*hangUp=*/true);
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().text().find("read install status"), std::string::npos) << run.status.error().text();
  EXPECT_EQ(run.progress.size(), 1u);
}

TEST(StreamingInstaller, WatchdogRestartsWithEveryMessageAndTimesOut) {
  fakes::TempDir dir;
  writeFile(dir / "A.app/f", "x");
  FakeClock clock;
  std::promise<void> sendProgress;
  auto sendProgressF = sendProgress.get_future();
  auto [cl, pe] = socketPair().value();
  DevicePeer peer(std::move(pe), {progressMsg(50, "Halfway")}, [&](size_t) { sendProgressF.wait(); });
  StreamingZipInstaller inst(Context::background(), std::move(cl), {.watchdog = 180s, .clock = &clock});
  std::atomic<int> calls{0};
  auto result = std::async(std::launch::async, [&] {
    return inst.Install(dir / "A.app", [&](uint64_t, const std::string&) { calls++; });
  });
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(179s);
  sendProgress.set_value();
  for (int i = 0; i < 5000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(calls.load(), 1);
  clock.advance(179s);  // 358 s since the start, 179 s since the message: still waiting
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  clock.advance(2s);
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errTimeout)) << st.error().text();
  EXPECT_NE(st.error().text().find("180s"), std::string::npos) << st.error().text();
  (void)inst.Close();
}

TEST(StreamingInstaller, CloseDuringUploadCancels) {
  fakes::TempDir dir;
  writeFile(dir / "A.app/big", std::string(16 << 20, 'b'));
  auto [cl, pe] = socketPair().value();
  // The device reads the first MiB of file data and then stops: the upload blocks in the big entry.
  std::promise<void> inData;
  std::thread device([&, p = pe.get()] {
    Bytes buf(64 * 1024);
    size_t got = 0;
    while (got < (2u << 20)) {
      auto n = p->read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    inData.set_value();
  });
  StreamingZipInstaller inst(Context::background(), std::move(cl));
  auto result = std::async(std::launch::async, [&] { return inst.Install(dir / "A.app"); });
  inData.get_future().wait();
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  (void)inst.Close();
  device.join();
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errInstallCanceled)) << st.error().text();
}

TEST(StreamingInstaller, MissingPathAndBrokenPackage) {
  fakes::TempDir dir;
  writeFile(dir / "broken.ipa", "not a zip");
  for (const std::string& p : {dir / "missing.ipa", dir / "broken.ipa"}) {
    SCOPED_TRACE(p);
    auto [cl, pe] = socketPair().value();
    StreamingZipInstaller inst(Context::background(), std::move(cl));
    auto st = inst.Install(p);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(p), std::string::npos) << st.error().text();
  }
}

TEST(StreamingInstaller, SimulatedDeviceInstallsAStreamedApp) {
  auto rig = fakes::DeviceRig::start().value();
  auto state = fakes::addDeviceServices(*rig->device);
  fakes::TempDir dir;
  auto ipa = makeIpa(dir / "Demo.ipa", infoPlist("com.example.streamed"), "code");
  auto inst = newStreamingZipInstaller(Context::background(), rig->handle).value();
  std::vector<uint64_t> pcts;
  ASSERT_TRUE(inst->Install(ipa, [&](uint64_t p, const std::string&) { pcts.push_back(p); }));
  (void)inst->Close();
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 100u);
  auto proxy = newInstallProxyClient(Context::background(), rig->handle).value();
  auto app = proxy->Lookup(Context::background(), "com.example.streamed");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(app->Version(), "2.0");
  (void)proxy->Close();

  // A package without an app is refused by the device.
  auto empty = makeIpa(dir / "Empty.ipa", "not a plist", "code");
  auto again = newStreamingZipInstaller(Context::background(), rig->handle).value();
  auto st = again->Install(empty);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("ApplicationVerificationFailed"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace tovrax
