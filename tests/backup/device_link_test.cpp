// The device-link connection and its file handlers against a scripted device on a socket pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_protocol.h"
#include "backup/device_link.h"
#include "backup/handlers.h"
#include "base/files.h"
#include "fakes/backup/link_device.h"
#include "fakes/device/temp_dir.h"
#include "plist/plist.h"

namespace tovrax::backup {
namespace {

namespace fs = std::filesystem;
using fakes::LinkDevice;
using fakes::LinkStatus;
using plist::Value;
using plist::ValuePtr;

ValuePtr S(std::string_view s) { return Value::string(std::string(s)); }

constexpr uint64_t kMinusOne = 18446744073709551615ull;
constexpr uint64_t kMinus13 = 18446744073709551603ull;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path()) / "host";
    fs::create_directories(root_);
    auto pair = socketPair();
    ASSERT_TRUE(pair);
    conn_ = std::make_unique<DeviceLinkConn>(std::move(pair->first), root_.string(), "UDID1");
    device_ = std::make_unique<LinkDevice>(std::move(pair->second));
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
  }

  // The device plays `script` on its own thread; the test reads its outcome with deviceResult().
  void device(std::function<Status(LinkDevice&)> script) {
    peer_ = std::thread([this, script] {
      deviceStatus_ = script(*device_);
      if (!deviceStatus_) (void)device_->close();
    });
  }
  Status deviceResult() {
    peer_.join();
    return deviceStatus_;
  }
  // The device sends one request, reads its status, then ends the operation with code 0.
  Result<ValuePtr> runRequest(std::vector<ValuePtr> request, LinkStatus* status,
                              std::function<Status(LinkDevice&)> frames = nullptr) {
    device([=](LinkDevice& d) -> Status {
      TRY(d.request(request));
      if (frames) TRY(frames(d));
      *status = TRY(d.receiveStatus());
      return d.sendFinalStatus(0, "");
    });
    auto r = conn_->messageLoop(nullptr);
    if (!r) {
      (void)conn_->close();
      deviceResult();
      return r;
    }
    EXPECT_TRUE(deviceResult()) << deviceStatus_.error().text();
    return r;
  }

  fakes::TempDir dir_;
  fs::path root_;
  std::unique_ptr<DeviceLinkConn> conn_;
  std::unique_ptr<LinkDevice> device_;
  std::thread peer_;
  Status deviceStatus_;
};

TEST_F(DeviceLinkTest, VersionExchangeAcceptsAnyOfferAndAReadyArray) {
  struct Case {
    const char* what;
    ValuePtr ready;
    bool ok;
  } cases[] = {
      {"ready alone", Value::array({proto::kDeviceReady}), true},
      {"ready at element 0 of a longer array", Value::array({proto::kDeviceReady, 1, "x"}), true},
      {"non-text element 0", Value::array({7, proto::kDeviceReady}), false},
      {"another name", Value::array({proto::kProcessMessage}), false},
  };
  for (const auto& c : cases) {
    SetUp();
    device([&](LinkDevice& d) -> Status {
      TRY(d.send(Value::dict({{"anything", 1}})));
      ValuePtr reply = TRY(d.receive());
      EXPECT_EQ(reply->at(0)->str(), proto::kVersionExchange);
      EXPECT_EQ(reply->at(1)->str(), proto::kVersionsOk);
      EXPECT_DOUBLE_EQ(*reply->at(2)->asReal(), 2.1);
      return d.send(c.ready);
    });
    EXPECT_EQ(bool(conn_->versionExchange()), c.ok) << c.what;
    EXPECT_TRUE(deviceResult());
  }
}

TEST_F(DeviceLinkTest, HelloRepliesAndTheirCodes) {
  struct Case {
    const char* what;
    ValuePtr reply;
    bool ok;
    std::string inError;
  } cases[] = {
      {"code 0", Value::array({proto::kProcessMessage, Value::dict({{proto::kKeyErrorCode, 0}})}), true, ""},
      {"real code counts as 0", Value::array({proto::kProcessMessage, Value::dict({{proto::kKeyErrorCode, 5.0}})}),
       true, ""},
      {"no code", Value::array({proto::kProcessMessage, Value::emptyDict()}), true, ""},
      {"code 104", Value::array({proto::kProcessMessage, Value::dict({{proto::kKeyErrorCode, 104}})}), false,
       "MBErrorDomain/104"},
      {"one element", Value::array({proto::kProcessMessage}), false, "not a message"},
      {"no dictionary", Value::array({proto::kProcessMessage, "x"}), false, "no dictionary"},
  };
  for (const auto& c : cases) {
    SetUp();
    device([&](LinkDevice& d) -> Status {
      ValuePtr hello = TRY(d.receiveRequest());
      EXPECT_EQ(hello->getString(proto::kKeyMessageName), "Hello");
      ValuePtr versions = hello->get(proto::kKeySupportedVersions);
      EXPECT_TRUE(versions && versions->size() == 2 && versions->at(0)->isReal() &&
                  *versions->at(1)->asReal() == 2.1);
      return d.send(c.reply);
    });
    auto st = conn_->hello();
    EXPECT_EQ(bool(st), c.ok) << c.what;
    if (!st) {
      EXPECT_NE(st.error().text().find(c.inError), std::string::npos) << st.error().text();
    }
    EXPECT_TRUE(deviceResult());
  }
}

TEST(MessageProgress, PrefersItsElementThenScans) {
  struct Case {
    std::string_view name;
    ValuePtr message;
    std::optional<double> want;
  } cases[] = {
      {proto::kUploadFiles, Value::array({proto::kUploadFiles, "x", 50.0}), 50.0},
      {proto::kDownloadFiles, Value::array({proto::kDownloadFiles, "x", 50.0}), 50.0},
      {proto::kMoveItems, Value::array({proto::kMoveItems, 150.0, 20.0, 0.0}), 20.0},
      {proto::kRemoveItems, Value::array({proto::kRemoveItems, 10.0, "x", 30.0}), 30.0},
      {proto::kUploadFiles, Value::array({proto::kUploadFiles, 10.0, 60.0}), 60.0},
      {proto::kUploadFiles, Value::array({proto::kUploadFiles, "x", 50}), std::nullopt},
      {proto::kMoveFiles, Value::array({proto::kMoveFiles, 0.0, 100.0}), 100.0},
      {proto::kRemoveFiles, Value::array({proto::kRemoveFiles, 0.0, -5.0}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageProgress(c.name, c.message->items()), c.want) << c.name << " " << c.message->size();
}

TEST_F(DeviceLinkTest, LoopReportsProgressAnswersUnknownNamesAndReturnsContent) {
  LinkStatus unknown;
  device([&](LinkDevice& d) -> Status {
    TRY(d.request({Value::string("DLMessageSomethingNew"), Value::string("x")}));
    unknown = TRY(d.receiveStatus());
    TRY(d.send(Value::string("not an array")));
    TRY(d.send(Value::array(std::vector<ValuePtr>{})));
    TRY(d.request({S(proto::kRemoveItems), Value::array(std::vector<ValuePtr>{}), Value::string("x"),
                   Value::real(42.5)}));
    TRY(d.receiveStatus());
    return d.sendFinalStatus(0, "", Value::string("the content"));
  });
  std::vector<double> seen;
  auto r = conn_->messageLoop([&](double p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(deviceResult());
  EXPECT_EQ((*r)->str(), "the content");
  EXPECT_EQ(seen, std::vector<double>{42.5});
  EXPECT_EQ(unknown.code, 0u);
  EXPECT_EQ(unknown.text, proto::kEmptyParameter);
  EXPECT_TRUE(unknown.value->isArray() && unknown.value->size() == 0);
}

TEST_F(DeviceLinkTest, FinalStatusCodes) {
  struct Case {
    const char* what;
    int64_t code;
    bool filter;
    bool ok;
  } cases[] = {
      {"0 without content", 0, false, true},
      {"205 with a filter", 205, true, true},
      {"205 without a filter", 205, false, false},
      {"208", 208, false, false},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.filter) conn_->uploadFilter = {"/var/mobile/Library/SMS"};
    device([&](LinkDevice& d) { return d.sendFinalStatus(c.code, c.code ? "it failed" : ""); });
    auto r = conn_->messageLoop(nullptr);
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(*r, nullptr) << c.what;
    } else {
      const auto* s = r.error().as<BackupStatusError>();
      ASSERT_NE(s, nullptr) << c.what;
      EXPECT_EQ(s->code, c.code);
      EXPECT_EQ(r.error().text(), "MBErrorDomain/" + std::to_string(c.code) + ": it failed");
    }
    EXPECT_TRUE(deviceResult());
  }
}

TEST_F(DeviceLinkTest, MalformedFinalStatusAndEndOfStreamAreErrors) {
  device([](LinkDevice& d) { return d.send(Value::array({proto::kFinalStatus})); });
  auto r = conn_->messageLoop(nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("malformed final status"), std::string::npos);
  ASSERT_TRUE(deviceResult());

  SetUp();
  device([](LinkDevice& d) { return d.close(); });
  r = conn_->messageLoop(nullptr);
  EXPECT_FALSE(r) << "the end of the stream is never success";
  deviceResult();
}

TEST_F(DeviceLinkTest, OversizedMessageIsRefusedBeforeReading) {
  device([](LinkDevice& d) {
    const uint8_t len[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
    return d.stream().write(ByteView(len, 4));
  });
  auto r = conn_->receive();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("16777217"), std::string::npos) << r.error().text();
  deviceResult();
}

TEST_F(DeviceLinkTest, UnsupportedRequestTravelsAsMinusOne) {
  device([](LinkDevice& d) -> Status {
    TRY(d.request({S(proto::kPurgeDiskSpace)}));
    ValuePtr raw = TRY(d.receive());
    EXPECT_TRUE(raw->at(1)->isInteger() && !raw->at(1)->isSigned());
    EXPECT_EQ(raw->at(1)->bits(), kMinusOne);
    EXPECT_EQ(raw->at(2)->str(), proto::kUnsupportedText);
    return d.sendFinalStatus(0, "");
  });
  ASSERT_TRUE(conn_->messageLoop(nullptr));
  EXPECT_TRUE(deviceResult());
}

TEST_F(DeviceLinkTest, DownloadsAreByteExact) {
  writeText(root_ / "empty", "");
  Bytes mib = pattern(1048576);
  fs::create_directories(root_ / "d");
  ASSERT_TRUE(writeFileAtomic(root_ / "d/mib", mib));
  Bytes big = pattern(1048576 + 10);
  ASSERT_TRUE(writeFileAtomic(root_ / "big", big));
  std::vector<fakes::DownloadedFile> files;
  LinkStatus st;
  auto r = runRequest({S(proto::kDownloadFiles), Value::array({"empty", "d/mib", "big"})}, &st,
                      [&](LinkDevice& d) -> Status {
                        files = TRY(d.readDownload());
                        return ok();
                      });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(st.code, 0u);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "empty");
  EXPECT_TRUE(files[0].ok);
  EXPECT_TRUE(files[0].frameLengths.empty()) << "an empty file sends only the end frame";
  EXPECT_EQ(files[1].frameLengths, std::vector<uint32_t>{1048577});
  EXPECT_EQ(files[1].data, mib);
  EXPECT_EQ(files[2].frameLengths, (std::vector<uint32_t>{1048577, 11}));
  EXPECT_EQ(files[2].data, big);
}

TEST_F(DeviceLinkTest, DownloadOfAMissingThenAPresentFileEndsWithMinus13) {
  writeText(root_ / "here", "present");
  std::vector<fakes::DownloadedFile> files;
  LinkStatus st;
  device([&](LinkDevice& d) -> Status {
    TRY(d.request({S(proto::kDownloadFiles), Value::array({"gone", "here"})}));
    files = TRY(d.readDownload());
    ValuePtr raw = TRY(d.receive());
    EXPECT_EQ(raw->at(1)->bits(), kMinus13);
    EXPECT_FALSE(raw->at(1)->isSigned());
    st.value = raw->at(3);
    return d.sendFinalStatus(0, "");
  });
  ASSERT_TRUE(conn_->messageLoop(nullptr));
  ASSERT_TRUE(deviceResult()) << deviceStatus_.error().text();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[0].ok);
  EXPECT_NE(files[0].error.find("no such file"), std::string::npos) << files[0].error;
  EXPECT_EQ(toString(files[1].data), "present");
  ASSERT_TRUE(st.value->isArray() && st.value->size() == 1);
  ValuePtr errs = st.value->at(0);
  EXPECT_EQ(errs->keys(), std::vector<std::string>{"gone"});
  EXPECT_EQ(errs->get("gone")->getInt(proto::kKeyFileErrorCode), -6);
}

TEST_F(DeviceLinkTest, DownloadWithoutAListSendsOnlyTheTerminator) {
  LinkStatus st;
  Bytes rest;
  auto r = runRequest({S(proto::kDownloadFiles)}, &st, [&](LinkDevice& d) -> Status {
    uint8_t four[4];
    TRY(readFull(d.stream(), four));
    rest.assign(four, four + 4);
    return ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(rest, Bytes(4, 0));
  EXPECT_EQ(st.code, 0u);
}

TEST_F(DeviceLinkTest, UploadWritesFilesAndKeepsBlocksBeforeADeviceFailure) {
  LinkStatus st;
  auto r = runRequest({S(proto::kUploadFiles), Value::array(std::vector<ValuePtr>{}), Value::real(10.0)},
                      &st, [](LinkDevice& d) -> Status {
                        TRY(d.uploadFile("/var/mobile/a", "UDID1/ab/abcdef", asBytes(std::string("hello")), 2));
                        TRY(d.frameString("/var/mobile/b"));
                        TRY(d.frameString("UDID1/cd/cdef"));
                        TRY(d.block(proto::kCodeFileData, asBytes(std::string("one"))));
                        TRY(d.block(proto::kCodeFileData, asBytes(std::string("two"))));
                        TRY(d.block(proto::kCodeRemoteError, asBytes(std::string("device failed"))));
                        return d.endUpload();
                      });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(st.code, 0u);
  EXPECT_EQ(readText(root_ / "UDID1/ab/abcdef"), "hello");
  EXPECT_EQ(readText(root_ / "UDID1/cd/cdef"), "onetwo");
}

// Blocks larger than the read-ahead buffer arrive partly from the buffer and partly by direct
// reads; sizes around the buffer's edges must come out byte for byte.
TEST_F(DeviceLinkTest, UploadOfBlocksAroundTheReadBufferSizeIsByteExact) {
  struct File {
    std::string name;
    size_t size, block;
  };
  const std::vector<File> files = {{"UDID1/aa/big", 3 * (1 << 20) + 7, 1 << 20},
                                   {"UDID1/bb/edge", 256 * 1024 + 1, 256 * 1024 - 5},
                                   {"UDID1/cc/small", 1000, 300}};
  auto content = [](const File& f) {
    Bytes b(f.size);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>((i * 131 + f.name.size()) >> 3);
    return b;
  };
  LinkStatus st;
  auto r = runRequest({S(proto::kUploadFiles)}, &st, [&](LinkDevice& d) -> Status {
    for (const auto& f : files) TRY(d.uploadFile("/var/mobile/" + f.name, f.name, content(f), f.block));
    return d.endUpload();
  });
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& f : files) EXPECT_EQ(readFile(root_ / f.name, 8 << 20).value(), content(f)) << f.name;
}

TEST_F(DeviceLinkTest, FilteredUploadTakesMatchesAndBookkeepingAndConsumesTheRest) {
  conn_->uploadFilter = {"/var/mobile/Library/SMS"};
  LinkStatus st;
  auto r = runRequest({S(proto::kUploadFiles)}, &st, [](LinkDevice& d) -> Status {
    TRY(d.uploadFile("/var/mobile/Media/DCIM/1.jpg", "UDID1/11/1111", asBytes(std::string("photo"))));
    TRY(d.uploadFile("/private/var/mobile/.backup/Manifest.db", "UDID1/Manifest.db", asBytes(std::string("db"))));
    TRY(d.uploadFile("/var/mobile/Library/SMS/sms.db", "UDID1/22/2222", asBytes(std::string("sms"))));
    return d.endUpload();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(root_ / "UDID1/11")) << "a rejected file makes neither file nor folder";
  EXPECT_EQ(readText(root_ / "UDID1/Manifest.db"), "db");
  EXPECT_EQ(readText(root_ / "UDID1/22/2222"), "sms");
}

TEST_F(DeviceLinkTest, UploadEmptyFirstNameAnswersAtOnce) {
  LinkStatus st;
  auto r = runRequest({S(proto::kUploadFiles)}, &st, [](LinkDevice& d) { return d.endUpload(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(st.code, 0u);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(DeviceLinkTest, UploadFrameErrorsFailTheRequest) {
  struct Case {
    const char* what;
    std::function<Status(LinkDevice&)> frames;
  } cases[] = {
      {"unknown block code",
       [](LinkDevice& d) -> Status {
         TRY(d.frameString("/x"));
         TRY(d.frameString("x"));
         return d.block(0x42, {});
       }},
      {"name longer than a path",
       [](LinkDevice& d) -> Status { return d.frameString(std::string(5000, 'a')); }},
      {"a host name outside the folder",
       [](LinkDevice& d) -> Status { return d.uploadFile("/x", "../outside", asBytes(std::string("x"))); }},
  };
  for (const auto& c : cases) {
    SetUp();
    device([&](LinkDevice& d) -> Status {
      TRY(d.request({S(proto::kUploadFiles)}));
      TRY(c.frames(d));
      return d.stream().close();
    });
    auto r = conn_->messageLoop(nullptr);
    EXPECT_FALSE(r) << c.what;
    deviceResult();
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "outside"));
}

TEST_F(DeviceLinkTest, UploadOverAHardLinkReplacesTheFile) {
  // Staging copies of a record are hard links into it: an upload must not write through them.
  writeText(fs::path(dir_.path()) / "record/ab/abcd", "record bytes");
  fs::create_directories(root_ / "UDID1/ab");
  fs::create_hard_link(fs::path(dir_.path()) / "record/ab/abcd", root_ / "UDID1/ab/abcd");
  LinkStatus st;
  auto r = runRequest({S(proto::kUploadFiles)}, &st, [](LinkDevice& d) -> Status {
    TRY(d.uploadFile("/x", "UDID1/ab/abcd", asBytes(std::string("new"))));
    return d.endUpload();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readText(root_ / "UDID1/ab/abcd"), "new");
  EXPECT_EQ(readText(fs::path(dir_.path()) / "record/ab/abcd"), "record bytes");
}

TEST_F(DeviceLinkTest, CopyOverAHardLinkReplacesTheFile) {
  writeText(fs::path(dir_.path()) / "record/f", "record bytes");
  fs::create_hard_link(fs::path(dir_.path()) / "record/f", root_ / "target");
  writeText(root_ / "source", "copied");
  ::chmod((root_ / "source").c_str(), 0640);
  LinkStatus st;
  ASSERT_TRUE(runRequest({S(proto::kCopyItem), Value::string("source"), Value::string("target")}, &st));
  EXPECT_EQ(readText(root_ / "target"), "copied");
  EXPECT_EQ(fs::status(root_ / "target").permissions(), fs::perms(0640));
  EXPECT_EQ(readText(fs::path(dir_.path()) / "record/f"), "record bytes");
}

TEST_F(DeviceLinkTest, RequestPathsStayInsideTheFolder) {
  fs::path outside = fs::path(dir_.path()) / "outside";
  writeText(outside / "keep", "keep");
  struct Case {
    const char* what;
    std::vector<ValuePtr> request;
    bool fails;  // the request fails, rather than being answered
  } cases[] = {
      {"create", {S(proto::kCreateDirectory), Value::string("../outside/new")}, true},
      {"move out", {S(proto::kMoveItems), Value::dict({{"../outside/keep", "stolen"}})}, true},
      {"copy out", {S(proto::kCopyItem), Value::string("x"), Value::string("../outside/copy")}, true},
      {"remove", {S(proto::kRemoveItems), Value::array({"../outside", "../outside/keep"})}, false},
      {"remove the folder itself", {S(proto::kRemoveItems), Value::array({"a/..", "."})}, false},
  };
  writeText(root_ / "x", "x");
  for (const auto& c : cases) {
    LinkStatus st;
    SetUp();
    writeText(root_ / "x", "x");
    device([&](LinkDevice& d) -> Status {
      TRY(d.request(c.request));
      if (c.fails) return ok();
      st = TRY(d.receiveStatus());
      return d.sendFinalStatus(0, "");
    });
    auto r = conn_->messageLoop(nullptr);
    if (c.fails) {
      (void)conn_->close();
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().is(errUnsafePath)) << r.error().text();
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    deviceResult();
    EXPECT_EQ(readText(outside / "keep"), "keep") << c.what;
    EXPECT_FALSE(fs::exists(outside / "new") || fs::exists(outside / "copy")) << c.what;
    EXPECT_TRUE(fs::exists(root_ / "x")) << c.what;
  }
}

TEST_F(DeviceLinkTest, DotDotThatStaysInsideIsResolved) {
  LinkStatus st;
  ASSERT_TRUE(runRequest({S(proto::kCreateDirectory), Value::string("a/../b/c")}, &st));
  EXPECT_TRUE(fs::is_directory(root_ / "b/c"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(DeviceLinkTest, MoveRemoveAndTheFilterRule) {
  writeText(root_ / "s1", "one");
  writeText(root_ / "dst/old", "old");
  LinkStatus st;
  ASSERT_TRUE(runRequest({S(proto::kMoveFiles), Value::dict({{"s1", "dst/old"}})}, &st));
  EXPECT_EQ(readText(root_ / "dst/old"), "one") << "a move replaces the target";

  SetUp();
  auto r = runRequest({S(proto::kMoveItems), Value::dict({{"missing", "dst/x"}})}, &st);
  EXPECT_FALSE(r) << "a missing source fails the move without a filter";

  SetUp();
  conn_->uploadFilter = {"/var"};
  EXPECT_TRUE(runRequest({S(proto::kMoveItems), Value::dict({{"missing", "dst/x"}})}, &st))
      << "with a filter a missing source is skipped";

  SetUp();
  ASSERT_TRUE(runRequest({S(proto::kRemoveItems), Value::array({"dst", "never-there", 5})}, &st));
  EXPECT_EQ(st.code, 0u);
  EXPECT_FALSE(fs::exists(root_ / "dst"));
}

TEST_F(DeviceLinkTest, ListingDoesNotFollowLinks) {
  fs::create_directories(root_ / "dir/sub");
  writeText(root_ / "dir/file", "12345");
  fs::create_directory_symlink("sub", root_ / "dir/link");
  LinkStatus st;
  ASSERT_TRUE(runRequest({S(proto::kContentsOfDirectory), Value::string("dir")}, &st));
  ASSERT_TRUE(st.value->isDict());
  EXPECT_EQ(st.value->size(), 3u);
  EXPECT_EQ(st.value->get("sub")->getString(proto::kKeyFileType), proto::kFileTypeDirectory);
  EXPECT_EQ(st.value->get("file")->getString(proto::kKeyFileType), proto::kFileTypeRegular);
  EXPECT_EQ(st.value->get("file")->getUint(proto::kKeyFileSize), 5u);
  EXPECT_EQ(st.value->get("link")->getString(proto::kKeyFileType), proto::kFileTypeSymlink);
  EXPECT_EQ(st.value->get("link")->getUint(proto::kKeyFileSize), 3u) << "the link's own size";
  EXPECT_TRUE(st.value->get("file")->get(proto::kKeyFileModificationDate)->isDate());

  SetUp();
  ASSERT_TRUE(runRequest({S(proto::kContentsOfDirectory), Value::string("nowhere")}, &st));
  EXPECT_TRUE(st.value->isDict() && st.value->size() == 0);
}

TEST_F(DeviceLinkTest, FreeSpaceFallsBackToOneGiB) {
  LinkStatus st;
  ASSERT_TRUE(runRequest({S(proto::kGetFreeDiskSpace)}, &st));
  EXPECT_GT(st.value->bits(), 0u);

  auto pair = socketPair();
  conn_ = std::make_unique<DeviceLinkConn>(std::move(pair->first), root_.string() + "/not-there", "UDID1");
  device_ = std::make_unique<LinkDevice>(std::move(pair->second));
  ASSERT_TRUE(runRequest({S(proto::kGetFreeDiskSpace)}, &st));
  EXPECT_EQ(st.value->bits(), kFallbackFreeBytes);
}

TEST(DescribeMessage, ShortensDataLongArraysAndLongTexts) {
  std::vector<ValuePtr> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(Value::integer(i));
  std::vector<ValuePtr> m = {Value::string("name"), Value::data(Bytes(300)), Value::array(nine),
                             Value::string(std::string(250, 'x')), Value::array({1, 2})};
  auto d = describeMessage(m);
  ASSERT_EQ(d.size(), m.size());
  EXPECT_EQ(d[0], m[0]);
  EXPECT_NE(d[1]->str().find("300"), std::string::npos);
  EXPECT_NE(d[2]->str().find("9"), std::string::npos);
  EXPECT_EQ(d[3]->str().substr(0, 200), std::string(200, 'x'));
  EXPECT_LT(d[3]->str().size(), 250u);
  EXPECT_EQ(d[4], m[4]);
}

TEST(DebugLog, SwitchValues) {
  EXPECT_EQ(debugLogTarget(""), "");
  EXPECT_EQ(debugLogTarget("   "), "");
  EXPECT_EQ(debugLogTarget("  TRUE "), "stderr");
  EXPECT_EQ(debugLogTarget("1"), "stderr");
  EXPECT_EQ(debugLogTarget("StdErr"), "stderr");
  EXPECT_EQ(debugLogTarget("0"), "0") << "0 names a file";
  EXPECT_EQ(debugLogTarget(" /tmp/x.log "), "/tmp/x.log");
}

TEST(DebugLog, TheFileIsTheUsersAlone) {
  fakes::TempDir dir;
  std::string path = dir / "backup-debug.log";
  mode_t old = ::umask(022);
  FILE* f = openDebugLogFile(path);
  ::umask(old);
  ASSERT_NE(f, nullptr);
  std::fputs("line\n", f);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(openDebugLogFile(dir / "missing/x.log"), nullptr);
}

}  // namespace
}  // namespace tovrax::backup
