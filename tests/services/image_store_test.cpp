// The image store: version choice, downloads against loopback HTTPS servers (reuse only of files
// recorded complete, short and unknown-length bodies, status errors, the temporary name), archive
// unpacking safety and the bundle search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/files.h"
#include "fakes/device/temp_dir.h"
#include "fakes/http/http_server.h"
#include "services/image_store.h"

namespace tovrax {
namespace {

namespace fs = std::filesystem;
using fakes::HttpRequestIn;
using fakes::HttpServer;
using fakes::httpResponse;
using fakes::TempDir;
using fakes::TestCa;

const TestCa& ca() {
  static const TestCa c = TestCa::generate();
  return c;
}

std::string slurp(const std::string& p) { return readTextFile(p, 1 << 26).value_or("<missing>"); }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImageVersions, SelectionPicksTheClosestEntryAtOrBelow) {
  struct Case {
    std::string version, want;
  } cases[] = {{"16.4.1", "16.4.1"}, {"16.4", "16.4"},   {"16.4.0", "16.4"}, {"16.7.9", "16.7"}, {"16", "15.8"},
               {"12.4.5", "12.4"},   {"4.1", ""},        {"3", ""},          {"15.x", "15.0"},   {"9.3.5", "9.3"},
               {"8.4.1", "8.4"},     {"12.3.9", "12.3"}, {"13.6", "13.5"},   {"99.0", "16.7"}};
  for (const auto& c : cases) EXPECT_EQ(selectSupportedVersion(c.version), c.want) << c.version;
  EXPECT_EQ(supportedImageVersions().size(), 67u);
  EXPECT_EQ(supportedImageVersions()[12], "8.4");
  EXPECT_EQ(supportedImageVersions()[29], "12.3");
  EXPECT_EQ(supportedImageVersions()[30], "12.4");
}

TEST(ImageVersions, NumbersAndMajorPart) {
  EXPECT_EQ(parseVersionNumbers("15.x.2"), (std::vector<int64_t>{15, 0, 2}));
  EXPECT_EQ(parseMajorVersion("16.4").value(), 16);
  auto bad = parseMajorVersion("x.1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("x.1"), std::string::npos);
}

TEST(ImageVersions, NewerSystemsAndUnknownVersionsFailBeforeAnyWork) {
  TempDir dir;
  auto srv = HttpServer::start([](const HttpRequestIn&, Stream& o) { (void)writeAll(o, httpResponse(200, "x")); }, &ca()).value();
  ImageStoreOptions o;
  o.imageBaseUrl = o.signatureBaseUrl = srv->url("/");
  o.http.caFile = ca().caFile(dir.path());
  auto tooNew = ensureDeveloperDiskImage("17.0", dir / "root", o);
  ASSERT_FALSE(tooNew);
  EXPECT_TRUE(tooNew.error().is(errImageVersionTooNew));
  auto unknown = ensureDeveloperDiskImage("4.1", dir / "root", o);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(errImageVersionUnknown));
  EXPECT_NE(unknown.error().text().find("4.1"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "root"));
  EXPECT_EQ(srv->requests(), 0);
}

// A server whose answer per path the test sets.
struct Site {
  std::mutex mu;
  std::map<std::string, std::string> raw;  // path -> whole raw response
  std::unique_ptr<HttpServer> srv;
  TempDir dir;
  HttpClientOptions http;

  explicit Site(bool tls = true) {
    srv = HttpServer::start(
              [this](const HttpRequestIn& r, Stream& o) {
                std::string resp;
                {
                  std::lock_guard<std::mutex> l(mu);
                  auto it = raw.find(r.target);
                  resp = it == raw.end() ? httpResponse(404, "not here") : it->second;
                }
                (void)writeAll(o, resp);
              },
              tls ? &ca() : nullptr)
              .value();
    http.caFile = ca().caFile(dir.path());
    http.timeout = std::chrono::milliseconds(10000);
  }
  void set(const std::string& path, std::string response) {
    std::lock_guard<std::mutex> l(mu);
    raw[path] = std::move(response);
  }
};

TEST(ImageDownload, CompleteBodyLandsUnderItsNameAndIsRecorded) {
  Site site;
  site.set("/a.dmg", httpResponse(200, "image bytes"));
  std::string dest = site.dir / "a.dmg";
  ASSERT_TRUE(downloadFile(dest, site.srv->url("/a.dmg"), site.http)) ;
  EXPECT_EQ(slurp(dest), "image bytes");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the file and its completion record; no temporary left behind.
  EXPECT_EQ(names(site.dir.path()), (std::vector<std::string>{"a.dmg", "a.dmg.complete", "test-ca.pem"}));
}

TEST(ImageDownload, ReuseNeedsACompletionRecordAndTheRecordedContent) {
  Site site;
  std::string dest = site.dir / "a.dmg";
  site.set("/a.dmg", httpResponse(200, "AAAA"));
  ASSERT_TRUE(downloadFile(dest, site.srv->url("/a.dmg"), site.http));
  // Same announced length, other content: the recorded complete file is kept.
  site.set("/a.dmg", httpResponse(200, "BBBB"));
  ASSERT_TRUE(downloadFile(dest, site.srv->url("/a.dmg"), site.http));
  EXPECT_EQ(slurp(dest), "AAAA");
  // Changed on disk since it was recorded: fetched again.
  ASSERT_TRUE(writeFileAtomic(dest, std::string_view("AAAX")));
  ASSERT_TRUE(downloadFile(dest, site.srv->url("/a.dmg"), site.http));
  EXPECT_EQ(slurp(dest), "BBBB");
  // A file of the announced size but never recorded complete (a leftover): fetched again.
  std::string other = site.dir / "b.dmg";
  ASSERT_TRUE(writeFileAtomic(other, std::string_view("XXXX")));
  site.set("/b.dmg", httpResponse(200, "CCCC"));
  ASSERT_TRUE(downloadFile(other, site.srv->url("/b.dmg"), site.http));
  EXPECT_EQ(slurp(other), "CCCC");
}

TEST(ImageDownload, FailedTransfersLeaveNoFile) {
  struct Case {
    std::string name, response, wantText;
  } cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part", "got 9 bytes, announced 100"},
      {"not found", httpResponse(404, "gone"), "404 Not Found"},
      {"unknown length, connection end only", httpResponse(200, "maybe all", false), "no announced length"},
      {"chunked, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n", "/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.set("/f", c.response);
    std::string dest = site.dir / "f.dmg";
    auto st = downloadFile(dest, site.srv->url("/f"), site.http);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.wantText), std::string::npos) << st.error().text();
    EXPECT_EQ(names(site.dir.path()), (std::vector<std::string>{"test-ca.pem"}));
  }
}

// The image itself lands, whatever encoding the server chose; the encoding's own end marker and
// the announced wire length tell a whole transfer.
TEST(ImageDownload, CompressedBodyLandsUndone) {
  Site site;
  for (const char* encoding : fakes::kContentEncodings) {
    SCOPED_TRACE(encoding);
    site.set("/z", httpResponse(200, fakes::compressBody(std::string(5000, 'i'), encoding), true,
                                {std::string("Content-Encoding: ") + encoding}));
    std::string dest = site.dir / "z.dmg";
    ASSERT_TRUE(downloadFile(dest, site.srv->url("/z"), site.http));
    EXPECT_EQ(slurp(dest), std::string(5000, 'i'));
  }
}

TEST(ImageDownload, ChunkedBodyWithItsEndMarkerCounts) {
  Site site;
  site.set("/f", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  std::string dest = site.dir / "f.dmg";
  ASSERT_TRUE(downloadFile(dest, site.srv->url("/f"), site.http));
  EXPECT_EQ(slurp(dest), "hello world");
}

TEST(ImageDownload, RedirectsAreFollowedOnlyToHttps) {
  Site site;
  site.set("/moved", httpResponse(302, "", true, {"Location: " + site.srv->url("/f")}));
  site.set("/f", httpResponse(200, "final"));
  std::string dest = site.dir / "f.dmg";
  ASSERT_TRUE(downloadFile(dest, site.srv->url("/moved"), site.http));
  EXPECT_EQ(slurp(dest), "final");
  Site plain(false);
  plain.set("/f", httpResponse(200, "plain"));
  site.set("/down", httpResponse(302, "", true, {"Location: " + plain.srv->url("/f")}));
  EXPECT_FALSE(downloadFile(site.dir / "g.dmg", site.srv->url("/down"), site.http));
  EXPECT_EQ(plain.srv->requests(), 0);
}

TEST(ImageDownload, A404KeepsTheEarlierFile) {
  Site site;
  std::string dest = site.dir / "f.dmg";
  ASSERT_TRUE(writeFileAtomic(dest, std::string_view("earlier")));
  ASSERT_FALSE(downloadFile(dest, site.srv->url("/missing"), site.http));
  EXPECT_EQ(slurp(dest), "earlier");
}

TEST(ImageDownload, OnlyHttpsUnlessLoopbackHttpIsAllowed) {
  Site plain(false);
  plain.set("/f", httpResponse(200, "plain"));
  std::string dest = plain.dir / "f.dmg";
  auto refused = downloadFile(dest, plain.srv->url("/f"), plain.http);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("only https"), std::string::npos);
  EXPECT_EQ(plain.srv->requests(), 0);
  HttpClientOptions test = plain.http;
  test.allowLoopbackHttp = true;
  ASSERT_TRUE(downloadFile(dest, plain.srv->url("/f"), test));
  EXPECT_EQ(slurp(dest), "plain");
  test.allowLoopbackHttp = true;
  EXPECT_FALSE(downloadFile(dest, "http://example.invalid/f", test));
}

TEST(ImageDownload, CertificatesAreVerified) {
  Site site;
  site.set("/f", httpResponse(200, "secret"));
  HttpClientOptions noCa = site.http;
  noCa.caFile = "";  // the system's authorities do not know the test authority
  auto st = downloadFile(site.dir / "f.dmg", site.srv->url("/f"), noCa);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(site.dir / "f.dmg"));
}

TEST(ImageDownload, BodyGoesToATemporaryNameUntilComplete) {
  TempDir dir;
  std::promise<void> headSent, release;
  auto releaseFuture = release.get_future().share();
  auto srv = HttpServer::start(
                 [&](const HttpRequestIn&, Stream& o) {
                   (void)writeAll(o, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nfirst");
                   headSent.set_value();
                   releaseFuture.wait();
                   (void)writeAll(o, "-half");
                 },
                 &ca())
                 .value();
  HttpClientOptions http;
  http.caFile = ca().caFile(dir.path());
  std::string dest = dir / "f.dmg";
  auto result = std::async(std::launch::async, [&] { return downloadFile(dest, srv->url("/f"), http); });
  headSent.get_future().wait();
  // Wait until the first part reached the disk under some other name.
  bool sawTemp = false;
  for (int i = 0; i < 500 && !sawTemp; ++i) {
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find("f.dmg") != std::string::npos) sawTemp = true;
    if (!sawTemp) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(sawTemp);
  EXPECT_FALSE(fs::exists(dest));
  release.set_value();
  ASSERT_TRUE(result.get());
  EXPECT_EQ(slurp(dest), "first-half");
}

TEST(DeveloperImage, DownloadsImageAndSignatureIntoTheVersionFolder) {
  Site site;
  site.set("/img/16.4/DeveloperDiskImage.dmg", httpResponse(200, "dmg"));
  site.set("/sig/16.4/DeveloperDiskImage.dmg.signature", httpResponse(200, "sig"));
  ImageStoreOptions o;
  o.imageBaseUrl = site.srv->url("/img/");
  o.signatureBaseUrl = site.srv->url("/sig/");
  o.http = site.http;
  auto path = ensureDeveloperDiskImage("16.4.0", site.dir / "root", o);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, site.dir / "root/16.4/DeveloperDiskImage.dmg");
  EXPECT_EQ(slurp(*path + ".signature"), "sig");
  // An empty signature is no image.
  site.set("/sig/16.4/DeveloperDiskImage.dmg.signature", httpResponse(200, ""));
  fs::remove(*path + ".signature");
  EXPECT_FALSE(ensureDeveloperDiskImage("16.4", site.dir / "root", o));
}

// Puts the variable back as it was, so the rest of the process sees its usual environment.
struct EnvRestore {
  std::string name;
  std::optional<std::string> old;
  explicit EnvRestore(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~EnvRestore() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(ImageCache, FolderFromTheCacheVariableThenHome) {
  TempDir dir;
  EnvRestore home("HOME"), cache("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  EXPECT_EQ(imageCacheDir().value(), dir / "cache/tovrax");
  ::setenv("XDG_CACHE_HOME", "relative/not/used", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(imageCacheDir().value(), dir / ".cache/tovrax");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(imageCacheDir());
}

TEST(DeveloperImage, WithoutAFolderTheCacheIsUsed) {
  Site site;
  site.set("/img/15.8/DeveloperDiskImage.dmg", httpResponse(200, "dmg"));
  site.set("/img/15.8/DeveloperDiskImage.dmg.signature", httpResponse(200, "sig"));
  EnvRestore cache("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", (site.dir / "cache").c_str(), 1);
  ImageStoreOptions o;
  o.imageBaseUrl = o.signatureBaseUrl = site.srv->url("/img/");
  o.http = site.http;
  auto path = ensureDeveloperDiskImage("16", "", o);
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, site.dir / "cache/tovrax/ddi/15.8/DeveloperDiskImage.dmg");
}

// ---- archives ----

struct ZipEntry {
  std::string name, content;
  uint32_t mode = 0100644;  // full st_mode; 0 for none
};

std::string makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(za);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (e.mode) zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(ImageArchive, EntriesStayInsideAndLoseDangerousBits) {
  TempDir dir;
  std::string zip = makeZip(dir / "a.zip", {{"bundle/", "", 040777},
                                            {"bundle/BuildManifest.plist", "manifest", 0104777},
                                            {"../../escape.txt", "climbed", 0100644},
                                            {"/abs/etc.txt", "absolute", 0100666},
                                            {"bundle/link", "../../outside", 0120777},
                                            {"plain.txt", "no mode", 0}});
  std::string dest = dir / "out";
  ASSERT_TRUE(unzipArchive(zip, dest));
  EXPECT_EQ(slurp(dest + "/bundle/BuildManifest.plist"), "manifest");
  EXPECT_EQ(modeOf(dest + "/bundle/BuildManifest.plist") & 07777, 0755u);
  EXPECT_EQ(modeOf(dest + "/bundle") & 07777, 0755u);
  EXPECT_EQ(slurp(dest + "/escape.txt"), "climbed");
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_EQ(slurp(dest + "/abs/etc.txt"), "absolute");
  EXPECT_EQ(modeOf(dest + "/abs/etc.txt") & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(modeOf(dest + "/bundle/link")));
  EXPECT_EQ(slurp(dest + "/bundle/link"), "../../outside");
  EXPECT_EQ(modeOf(dest + "/plain.txt") & 07777, 0644u);
}

TEST(ImageArchive, LinksAlreadyInTheDestinationCannotLeadOut) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/bundle");
  std::string zip = makeZip(dir / "a.zip", {{"first.txt", "1"}, {"bundle/evil.txt", "x"}});
  auto st = unzipArchive(zip, dir / "out");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("bundle/evil.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/evil.txt"));
  EXPECT_EQ(slurp(dir / "out/first.txt"), "1");  // entries before it stay
}

TEST(ImageArchive, UnreadableArchiveIsNamed) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "bad.zip", std::string_view("not a zip")));
  auto st = unzipArchive(dir / "bad.zip", dir / "out");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("bad.zip"), std::string::npos);
}

TEST(ImageBundle, FirstManifestInLexicalWalkOrderWins) {
  TempDir dir;
  fs::create_directories(dir / "b/x");
  fs::create_directories(dir / "a/z");
  ASSERT_TRUE(writeFileAtomic(dir / "b/x/BuildManifest.plist", std::string_view("1")));
  ASSERT_TRUE(writeFileAtomic(dir / "a/z/BuildManifest.plist", std::string_view("2")));
  EXPECT_EQ(findImageFiles(dir.path()).value(), dir / "a/z");
  auto none = findImageFiles(dir / "missing");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("missing"), std::string::npos);
}

TEST(ImageBundle, SingleFilesThenTheArchiveFallback) {
  Site site;
  for (auto name : {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"})
    site.set(std::string("/ddi/") + name, httpResponse(200, std::string("content of ") + name));
  ImageStoreOptions o;
  o.bundleBaseUrl = site.srv->url("/ddi/");
  o.archiveUrl = site.srv->url("/all.zip");
  o.http = site.http;
  auto bundle = ensurePersonalizedImageBundle(site.dir / "r1", o);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(*bundle, site.dir / "r1/ddi27");
  EXPECT_EQ(slurp(*bundle + "/Image.dmg"), "content of Image.dmg");
  // Found again without asking the service.
  int asked = site.srv->requests();
  EXPECT_EQ(ensurePersonalizedImageBundle(site.dir / "r1", o).value(), *bundle);
  EXPECT_EQ(site.srv->requests(), asked);

  // The single trust cache is missing: the archive provides the bundle.
  site.set("/ddi/Image.dmg.trustcache", httpResponse(404, ""));
  TempDir zdir;
  std::string zip = makeZip(zdir / "all.zip", {{"repo/Personalized/BuildManifest.plist", "m"}, {"repo/Personalized/Image.dmg", "i"}});
  site.set("/all.zip", httpResponse(200, slurp(zip)));
  auto fromArchive = ensurePersonalizedImageBundle(site.dir / "r2", o);
  ASSERT_TRUE(fromArchive) << fromArchive.error().text();
  EXPECT_EQ(*fromArchive, site.dir / "r2/ddi27/repo/Personalized");
  EXPECT_TRUE(fs::exists(site.dir / "r2/DeveloperDiskImage-main.zip"));

  // Both ways fail: the error carries both causes.
  site.set("/all.zip", httpResponse(503, ""));
  auto none = ensurePersonalizedImageBundle(site.dir / "r3", o);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("Image.dmg.trustcache"), std::string::npos) << none.error().text();
  EXPECT_NE(none.error().text().find("503"), std::string::npos) << none.error().text();
  // The manifest of the incomplete single-file download does not stay behind to pass for a bundle.
  EXPECT_FALSE(findImageFiles(site.dir / "r3"));
}

}  // namespace
}  // namespace tovrax
