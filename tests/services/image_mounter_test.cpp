// The image mounter client against the simulated image mounter: developer mode, listings, both
// mount kinds (the personalized one with a ticket from a loopback HTTPS signing stand-in), the
// stalled upload, unmounting, and the bundle file lookup.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "device/framing.h"
#include "device/manager.h"
#include "fakes/device/device_rig.h"
#include "fakes/http/http_server.h"
#include "fakes/images/sim_images.h"
#include "plist/plist.h"
#include "services/image_mounter.h"

namespace tovrax {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using plist::Value;

struct MounterRig {
  std::unique_ptr<fakes::DeviceRig> rig = fakes::DeviceRig::start().value();
  std::shared_ptr<fakes::SimImageMounterState> st = fakes::addImageMounterService(*rig->device);
  TempDir dir;

  std::unique_ptr<ImageMounterClient> client() {
    auto c = newImageMounterClient(Context::background(), rig->handle);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::move(*c);
  }
  // A developer image of n bytes with its signature.
  std::string image(size_t n, const std::string& name = "DeveloperDiskImage.dmg") {
    std::string p = dir / name;
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(writeFileAtomic(p, content));
    EXPECT_TRUE(writeFileAtomic(p + ".signature", std::string_view("signature-bytes")));
    return p;
  }
};

TEST(ImageMounterOpen, NoDeviceAndNoDialer) {
  auto none = newImageMounterClient(Context::background(), nullptr);
  ASSERT_FALSE(none);
  DeviceHandle bare;
  auto noDialer = newImageMounterClient(Context::background(), bare);
  ASSERT_FALSE(noDialer);
  EXPECT_TRUE(noDialer.error().is(errNoServiceDialer));
}

TEST(ImageMounter, DeveloperModeStatus) {
  MounterRig r;
  for (bool on : {true, false}) {
    r.st->devMode = on;
    auto c = r.client();
    auto v = c->IsDevModeEnabled();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, on);
    (void)c->conn().close();
  }
}

TEST(ImageMounter, ListingEmptyMountedAndRefused) {
  MounterRig r;
  auto empty = r.client()->ListImages("Developer");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  r.st->developer = {Bytes{1, 2}};
  auto one = r.client()->ListImages("Developer");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<Bytes>{Bytes{1, 2}}));
  r.st->lookupError = "DeviceLocked";
  auto refused = r.client()->ListImages("Developer");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("DeviceLocked"), std::string::npos);
}

TEST(ImageMounter, DeveloperMountUploadsTheImageAndHangsUp) {
  MounterRig r;
  std::string img = r.image(3 * 16384 + 100);
  auto c = r.client();
  auto st = c->MountDeveloperImage(img);
  ASSERT_TRUE(st) << st.error().text();
  // The simulated device reads the Hangup and ends its side.
  auto more = PlistFramer::Decode(c->conn());
  EXPECT_FALSE(more);
  std::lock_guard<std::mutex> l(r.st->mu);
  EXPECT_EQ(r.st->lastUpload, readFile(img, 1 << 20).value());
  EXPECT_EQ(r.st->developer.size(), 1u);
  EXPECT_EQ(r.st->commands, (std::vector<std::string>{"ReceiveBytes", "MountImage", "Hangup"}));
}

TEST(ImageMounter, DeveloperMountRefusedByTheDevice) {
  MounterRig r;
  r.st->mountError = "ImageMountFailed";
  auto st = r.client()->MountDeveloperImage(r.image(1000));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("ImageMountFailed: mount refused by the device"), std::string::npos)
      << st.error().text();
}

TEST(ImageMounter, ImagePathsThatAreNoDiskImage) {
  TempDir dir;
  fs::create_directories(dir / "folder.dmg");
  ASSERT_TRUE(writeFileAtomic(dir / "x.DMG", std::string_view("x")));
  struct Case {
    std::string path, want;
  } cases[] = {{dir / "x.DMG", "not a disk image"},
               {"dmg", "not a disk image"},
               {dir / "folder.dmg", "is a directory"},
               {dir / "absent.dmg", "no such file"}};
  for (const auto& c : cases) {
    auto r = readImageSignature(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
  ASSERT_TRUE(writeFileAtomic(dir / "nosig.dmg", std::string_view("x")));
  EXPECT_FALSE(readImageSignature(dir / "nosig.dmg"));
}

TEST(ImageMounter, StalledUploadReportsTheDevicesReason) {
  TempDir dir;
  std::string img = dir / "big.dmg";
  ASSERT_TRUE(writeFileAtomic(img, std::string(8u << 20, 'i')));
  ASSERT_TRUE(writeFileAtomic(img + ".signature", std::string_view("sig")));
  auto st = std::make_shared<fakes::SimImageMounterState>();
  st->stallAfter = 0;
  st->stallForMs = 20000;
  auto [host, dev] = socketPair().value();
  std::thread device([h = fakes::imageMounterService(st), s = std::move(dev)]() mutable { h(std::move(s)); });
  ImageMounterClient c(newDeviceConn(std::move(host)));
  c.timeouts.chunkWrite = std::chrono::milliseconds(100);
  auto r = c.MountDeveloperImage(img);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("of 8388608 bytes: the device ran out of space"), std::string::npos)
      << r.error().text();
  st->releaseStall();
  (void)c.conn().close();
  device.join();
}

TEST(ImageMounter, StalledUploadOverTheDevicesTlsStream) {
  MounterRig r;
  r.st->stallAfter = 0;
  r.st->stallForMs = 20000;
  std::string img = r.image(16u << 20, "big.dmg");
  auto c = r.client();
  c->timeouts.chunkWrite = std::chrono::milliseconds(100);
  auto st = c->MountDeveloperImage(img);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("stalled"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find(": the device ran out of space"), std::string::npos) << st.error().text();
  r.st->releaseStall();
}

TEST(ImageMounter, UploadProgressIsLoggedPerMebibyteAndAtTheEnd) {
  log::ScopedCapture cap;
  MounterRig r;
  auto st = r.client()->MountDeveloperImage(r.image(2u << 20));
  ASSERT_TRUE(st) << st.error().text();
  int progress = 0;
  for (const auto& rec : cap.sink().records())
    if (rec.message == "image mounter: upload progress") ++progress;
  EXPECT_EQ(progress, 2);
}

TEST(ImageMounter, UnmountChoosesTheMountPointAndAcceptsOnlyACleanEnd) {
  struct Case {
    std::string name;
    bool developer, personalized, cut, dropOnUnmount;
    std::string lookupError, wantPath;
    bool ok;
  } cases[] = {
      {"developer image, stream ends", true, false, false, true, "", "/Developer", true},
      {"personalized image", false, true, false, true, "", "/System/Developer", true},
      {"listing fails: default point", true, false, false, true, "DeviceLocked", "/Developer", true},
      {"nothing mounted: tolerated error", false, false, false, true, "", "/Developer", true},
      {"reply with a status", true, false, false, false, "", "/Developer", true},
      {"reply cut part way", true, false, true, true, "", "/Developer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MounterRig r;
    if (c.developer) r.st->developer = {Bytes{1}};
    if (c.personalized) r.st->personalized = {Bytes{2}};
    r.st->cutUnmountReply = c.cut;
    r.st->dropOnUnmount = c.dropOnUnmount;
    r.st->lookupError = c.lookupError;
    auto st = r.client()->UnmountDeveloperImage();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().text());
    std::lock_guard<std::mutex> l(r.st->mu);
    ASSERT_EQ(r.st->unmountPaths.size(), 1u);
    EXPECT_EQ(r.st->unmountPaths[0], c.wantPath);
  }
}

TEST(ImageMounter, UnmountErrorFromTheDeviceFails) {
  auto [host, dev] = socketPair().value();
  std::thread device([s = std::move(dev)]() mutable {
    (void)PlistFramer::DecodeMap(*s);  // the listing
    (void)PlistFramer::EncodeTree(*s, Value::dict({{"Status", "Complete"}}));
    (void)PlistFramer::DecodeMap(*s);
    (void)PlistFramer::EncodeTree(*s, Value::dict({{"Error", "DeviceLocked"}}));
    (void)PlistFramer::DecodeMap(*s);
  });
  ImageMounterClient c(newDeviceConn(std::move(host)));
  auto st = c.UnmountDeveloperImage();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("DeviceLocked"), std::string::npos);
  (void)c.conn().close();
  device.join();
}

// A bundle as the image store leaves it, and a signing stand-in the client trusts through a test CA.
struct PersonalizedRig : MounterRig {
  fakes::TestCa ca = fakes::TestCa::generate();
  std::shared_ptr<fakes::SimSigningState> signing = std::make_shared<fakes::SimSigningState>();
  std::unique_ptr<fakes::HttpServer> tss = fakes::HttpServer::start(fakes::signingServiceHandler(signing), &ca).value();
  std::string bundle = dir / "ddi27";

  PersonalizedRig() {
    fs::create_directories(bundle + "/Firmware");
    auto m = Value::dict(
        {{"BuildIdentities",
          Value::array({Value::dict(
              {{"ApBoardID", "0x0C"},
               {"ApChipID", "0x8101"},
               {"Manifest",
                Value::dict({{"LoadableTrustCache", Value::dict({{"Digest", Bytes{1}}, {"Info", Value::dict({{"Path", "Firmware/Image.dmg.trustcache"}})}})},
                             {"PersonalizedDMG", Value::dict({{"Digest", Bytes{2}}, {"Info", Value::dict({{"Path", "Firmware/Image.dmg"}})}})}})}})})}});
    auto xml = plist::EncodePlistBytes(m, plist::PlistFormat::Xml).value();
    EXPECT_TRUE(writeFileAtomic(bundle + "/BuildManifest.plist", ByteView(xml)));
    EXPECT_TRUE(writeFileAtomic(bundle + "/Firmware/Image.dmg", std::string(40000, 'p')));
    EXPECT_TRUE(writeFileAtomic(bundle + "/Firmware/Image.dmg.trustcache", std::string_view("trust")));
  }
  std::unique_ptr<ImageMounterClient> personalizedClient() {
    auto c = client();
    c->signerOptions.url = tss->url("/TSS/controller?action=2");
    c->signerOptions.http.caFile = ca.caFile(dir.path());
    c->signerBackoff = [](int) {};
    return c;
  }
};

TEST(ImageMounter, PersonalizedMountWithATicketFromTheSigningService) {
  PersonalizedRig r;
  auto c = r.personalizedClient();
  auto st = c->MountPersonalizedImage(r.bundle, 0x1234);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(PlistFramer::Decode(c->conn()));  // the device ends its side after the Hangup
  std::lock_guard<std::mutex> l(r.st->mu);
  ASSERT_EQ(r.st->personalized.size(), 1u);
  EXPECT_EQ(r.st->personalized[0], fakes::simTicketFor(r.st->nonce));
  EXPECT_EQ(r.st->lastTrustCache, (Bytes{'t', 'r', 'u', 's', 't'}));
  EXPECT_EQ(r.st->lastUpload.size(), 40000u);
  EXPECT_EQ(r.st->commands.back(), "Hangup");
  ASSERT_EQ(r.signing->requests.size(), 1u);
  auto req = r.signing->requests[0];
  ASSERT_TRUE(req);
  EXPECT_EQ(req->getUint("ApECID"), 0x1234u);
  EXPECT_EQ(req->getString("Ap,ProductType"), "iPhone14,2");
  EXPECT_EQ(req->get("ApNonce")->bytes(), r.st->nonce);
}

TEST(ImageMounter, PersonalizedMountFailsWhenTheDeviceDoesNotComplete) {
  struct Case {
    std::string name, mountError;
    bool noStatus;
    uint64_t board;
    std::string want;
  } cases[] = {{"device error", "ImageMountFailed", false, 0x0C, "ImageMountFailed"},
               {"no completion", "", true, 0x0C, "not completed"},
               {"device without board id", "", false, 0, "no identifiers"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalizedRig r;
    r.st->mountError = c.mountError;
    r.st->mountNoStatus = c.noStatus;
    r.st->boardId = c.board;
    auto st = r.personalizedClient()->MountPersonalizedImage(r.bundle, 1);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
  }
}

TEST(ImageMounter, IdentifiersTakeOnlyUnsignedIdsAndApEntries) {
  auto [host, dev] = socketPair().value();
  std::thread device([s = std::move(dev)]() mutable {
    (void)PlistFramer::DecodeMap(*s);
    (void)PlistFramer::EncodeTree(
        *s, Value::dict({{"PersonalizationIdentifiers", Value::dict({{"BoardId", int64_t{-12}},
                                                                      {"ChipID", uint64_t{0x8101}},
                                                                      {"SecurityDomain", 1.0},
                                                                      {"Ap,", "bare"},
                                                                      {"Ap,Tag", "t"},
                                                                      {"ApNoComma", "n"}})}}));
  });
  ImageMounterClient c(newDeviceConn(std::move(host)));
  auto ids = c.queryPersonalizationIdentifiers();
  device.join();
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(ids->boardId, 0u);
  EXPECT_EQ(ids->chipId, 0x8101u);
  EXPECT_EQ(ids->auxId, 0u);
  EXPECT_EQ(ids->apEntries->keys(), (std::vector<std::string>{"Ap,", "Ap,Tag"}));
}

TEST(BundleFiles, LookupStaysInsideTheBundle) {
  TempDir dir;
  fs::create_directories(dir / "b/sub");
  ASSERT_TRUE(writeFileAtomic(dir / "b/Image.dmg", std::string_view("i")));
  ASSERT_TRUE(writeFileAtomic(dir / "b/sub/deep.dmg", std::string_view("d")));
  ASSERT_TRUE(writeFileAtomic(dir / "secret", std::string_view("s")));
  std::string b = dir / "b";
  std::vector<std::string_view> cands{"", "Image.dmg"};
  EXPECT_EQ(findPersonalizedImageFiles(b, "sub/deep.dmg", cands).value(), b + "/sub/deep.dmg");
  EXPECT_EQ(findPersonalizedImageFiles(b, "x/y/Image.dmg", {}).value(), b + "/Image.dmg");  // last element
  EXPECT_EQ(findPersonalizedImageFiles(b, "missing.dmg", cands).value(), b + "/Image.dmg");  // candidate
  EXPECT_EQ(findPersonalizedImageFiles(b, "", {}).value(), b);
  // ".." is cleaned away: the lookup never reaches the file above the bundle.
  auto climbed = findPersonalizedImageFiles(b, "../secret", {});
  ASSERT_TRUE(climbed);
  EXPECT_EQ(*climbed, b + "/secret");
  fs::create_directory_symlink(dir.path(), dir / "b/up");
  EXPECT_FALSE(findPersonalizedImageFiles(b, "up/secret", {}));
}

}  // namespace
}  // namespace tovrax
