/*
 * Runs the updater against a local TLS server, a fake bundle on disk and a fake clock, so
 * downloads, retries and the bundle swap happen without real waiting. The fixture's deps() hands
 * out hooks that read the fixture's config when they are called and record progress, relaunches
 * and installs. A test changes the config, the server's routes or its own copy of the deps, then
 * starts an update and checks the message, the events and what is left on disk. The tests at the
 * end call the naming, unpacking and bundle search functions directly.
 */
#include "app/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "app/catalogue.h"
#include "remote_test_util.h"

namespace tovrax::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Event {
  std::string phase;
  int percent;
  // Lets whole event lists be compared, so a test checks order and repeats as well as content.
  bool operator==(const Event&) const = default;
};

// The members are public because the setup lambdas in ChecksBeforeAnyDownload reach them through a
// plain UpdaterTest&, which protected access from the derived test class would not allow.
class UpdaterTest : public ::testing::Test {
 public:
  // Also called by hand between the cases of one test, so it has to put the server, loaded and
  // config back to their defaults.
  void SetUp() override {
    (void)SetUiLanguage("en-US");
    caFile = ca.caFile(dir.path());
    server = fakes::HttpServer::start(&ca).value();
    // The folder must exist before the first check, since is_empty throws for a missing path.
    fs::create_directories(tempRoot());
    package = fakes::FakeBundleTree::newBundleZip("new");
    serve("/pkg.zip", {200, package});
    loaded = true;
    config = RemoteConfig{};
    config.latest = "20261107";
    // The blanks around the address are deliberate: a run with this default works only if the
    // updater trims them.
    config.macUrl = "  " + server->url("/pkg.zip") + " ";
    config.macSha256 = fakes::sha256Hex(package);
  }
  void TearDown() override { server->stop(); }

  std::string tempRoot() const { return dir / "tmp"; }
  void serve(const std::string& path, fakes::HttpAnswer r) { server->route(path, std::move(r)); }

  UpdaterDeps deps() {
    UpdaterDeps d;
    // Reads config and loaded at call time, so a test may change them after the Updater has been
    // built.
    d.updateInfo = [this] { return UpdateInfoResult{config, false, loaded}; };
    d.emit = [this](std::string_view p, int pct) {
      // Updates may run on a worker thread while the test reads the events, hence the lock.
      std::lock_guard lk(mu);
      events.push_back({std::string(p), pct});
    };
    d.clock = &clock;
    d.bundlePath = [this]() -> Result<std::string> { return tree.bundle(); };
    d.tempRoot = tempRoot();
    d.caFile = caFile;
    // Stops before the port, so the server's varying port and the dead port 1 both match, while
    // another host does not.
    d.requiredPrefix = "https://127.0.0.1:";
    d.relaunch = [this](const std::string& b) -> Status {
      relaunched = b;
      return relaunchResult;
    };
    d.afterInstall = [this] { ++afterInstall; };
    return d;
  }

  // Runs StartUpdate on a worker and moves the fake clock through the retry pauses.
  ResultEnvelope runWithRetries(Updater& u, std::vector<int>* requestsAtPause = nullptr) {
    // The update runs on its own thread because its retry pauses block until this thread moves the
    // clock.
    auto f = std::async(std::launch::async, [&] { return u.StartUpdate(); });
    bool inPause = false;
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      // Time moves only while something waits on the clock. None passes during a download, so the
      // elapsed fake time is the sum of the pauses.
      if (clock.pending() == 0) {
        inPause = false;
        continue;
      }
      // Taken once on entering a pause, not on each poll: a 2 second pause needs two advances but
      // adds one entry.
      if (!inPause && requestsAtPause) requestsAtPause->push_back(server->requests());
      inPause = true;
      clock.advance(std::chrono::seconds(1));
    }
    return f.get();
  }

  std::vector<Event> eventsSeen() {
    std::lock_guard lk(mu);
    return events;
  }

  bool tempRootEmpty() const { return fs::is_empty(tempRoot()); }
  std::vector<std::string> appsFolder() const {
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted before they are compared.
    for (auto& e : fs::directory_iterator(fs::path(tree.bundle()).parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before tree, which is built from its path. Members are destroyed in reverse order, so
  // the folder also outlives the tree.
  TempDir dir;
  fakes::FakeBundleTree tree{dir.path()};
  // The server is started with a pointer to this object, so it stays declared before server.
  fakes::TestCa ca = fakes::TestCa::generate();
  std::string caFile;
  std::unique_ptr<fakes::HttpServer> server;
  FakeClock clock;
  std::mutex mu;
  std::string package;
  RemoteConfig config;
  bool loaded = true;
  std::vector<Event> events;
  std::string relaunched;
  Status relaunchResult = ok();
  // Atomic because the hook may run on the worker thread of an update.
  std::atomic<int> afterInstall{0};
};

TEST_F(UpdaterTest, SuccessfulUpdateSwapsTheBundleInOrder) {
  // Blanks and upper case in the configured digest must not cause a mismatch.
  config.macSha256 = "  " + config.macSha256 + "  ";
  for (char& c : config.macSha256) c = char(std::toupper(static_cast<unsigned char>(c)));
  Updater u(deps());
  ResultEnvelope r = u.StartUpdate();
  ASSERT_EQ(r.status, 0) << r.error;
  // The complete list in order, so a repeated 100 or a phase out of place fails the test.
  EXPECT_EQ(eventsSeen(), (std::vector<Event>{{"downloading", 0}, {"downloading", 100}, {"verifying", 100},
                                              {"installing", 100}, {"restarting", 100}}));
  EXPECT_EQ(tree.installedVersion(), "new");
  EXPECT_EQ(relaunched, tree.bundle());
  EXPECT_EQ(afterInstall.load(), 1);
  EXPECT_TRUE(tempRootEmpty());
  // The old bundle stays as the backup until the next start; no staging folder is left.
  EXPECT_EQ(appsFolder(), (std::vector<std::string>{"Tovrax.app", "Tovrax.app" + std::string(kBackupSuffix)}));
  auto got = server->received();
  ASSERT_EQ(got.size(), 1u);
  // The client reports 20261106, one below the 20261107 in the config, which is why the update
  // counts as newer.
  EXPECT_EQ(got[0].headers["x-tovrax-client"], "tovrax/20261106");

  // The next start removes the backup.
  EXPECT_TRUE(u.cleanupUpdateLeftovers());
  EXPECT_EQ(appsFolder(), (std::vector<std::string>{"Tovrax.app"}));
}

// A server that compresses the package anyway: the digest is of the package, not its encoding.
TEST_F(UpdaterTest, CompressedPackageIsInstalled) {
  for (const char* encoding : fakes::kContentEncodings) {
    SCOPED_TRACE(encoding);
    fakes::HttpAnswer a{200, package};
    a.encoding = encoding;
    serve("/pkg.zip", a);
    Updater u(deps());
    ResultEnvelope r = u.StartUpdate();
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(tree.installedVersion(), "new");
    // Removes the backup this pass left, so the next encoding starts from a folder with just the
    // bundle.
    EXPECT_TRUE(u.cleanupUpdateLeftovers());
  }
}

TEST_F(UpdaterTest, ProgressFollowsTheDeclaredLength) {
  // Random bytes hardly compress, so the package stays near 200,000 bytes and arrives in several
  // steps. The fixed seed gives the same package on each run.
  std::string noise(200000, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = char(rng());
  package = fakes::FakeBundleTree::makeZip({{"Tovrax.app/Contents/MacOS/tovrax", noise}});
  config.macSha256 = fakes::sha256Hex(package);
  serve("/pkg.zip", {200, package});
  Updater u(deps());
  ASSERT_TRUE(u.downloadUpdate(server->url("/pkg.zip"), config.macSha256));
  auto ev = eventsSeen();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), (Event{"downloading", 0}));
  EXPECT_EQ(ev[ev.size() - 2], (Event{"downloading", 100}));
  EXPECT_EQ(ev.back(), (Event{"verifying", 100}));
  // The last event is left out because verifying also carries 100. Strict growth among the rest
  // means no percentage is reported twice.
  for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_GT(ev[i].percent, ev[i - 1].percent);

  events.clear();
  // The same body without a declared length: there is no total to take a percentage of, so nothing
  // comes between the first event and verifying.
  serve("/pkg.zip", {200, package, {}, false});
  ASSERT_TRUE(u.downloadUpdate(server->url("/pkg.zip"), config.macSha256));
  EXPECT_EQ(eventsSeen(), (std::vector<Event>{{"downloading", 0}, {"verifying", 100}}));
}

TEST_F(UpdaterTest, DigestMismatchRetriesAfterTwoAndFourSecondsAndLeavesNothing) {
  // Changes one character but keeps it a hex digit, so the digest is still well formed and fails
  // only in the comparison.
  config.macSha256[0] = config.macSha256[0] == 'a' ? 'b' : 'a';
  Updater u(deps());
  auto start = clock.now();
  std::vector<int> requestsAtPause;
  ResultEnvelope r = runWithRetries(u, &requestsAtPause);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.data, Localize("update_checksum_mismatch"));
  EXPECT_EQ(server->requests(), 3);
  // One request had been made at the first pause and two at the second, so each pause lies between
  // two attempts.
  EXPECT_EQ(requestsAtPause, (std::vector<int>{1, 2}));
  // Pauses of 2 and 4 seconds, with none after the third attempt.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(tempRootEmpty());
  EXPECT_EQ(tree.installedVersion(), "old");
  auto ev = eventsSeen();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), Event{"downloading", 0}), 3);  // each attempt starts again
}

TEST_F(UpdaterTest, RefusedConnectionIsTriedThreeTimes) {
  // The address passes the prefix check, so the failure comes from the connection itself.
  config.macUrl = "https://127.0.0.1:1/pkg.zip";
  Updater u(deps());
  auto start = clock.now();
  ResultEnvelope r = runWithRetries(u);
  EXPECT_EQ(r.data, Localize("update_download_failed"));
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(tempRootEmpty());
}

TEST_F(UpdaterTest, HttpsOnlyAcrossRedirectsAndASizeCap) {
  serve("/to-https", {302, "", {{"Location", server->url("/pkg.zip")}}});
  // The first hop is https and only the redirect target is plain http, so the rule has to be
  // applied to each hop.
  serve("/to-http", {302, "", {{"Location", "http://127.0.0.1:" + std::to_string(server->port()) + "/pkg.zip"}}});
  Updater u(deps());
  auto followed = u.downloadUpdate(server->url("/to-https"), config.macSha256);
  ASSERT_TRUE(followed) << followed.error().text();
  // The package sits in a folder of its own that the caller has to remove; left here, it would
  // break the empty folder checks below.
  fs::remove_all(fs::path(*followed).parent_path());

  struct Case {
    std::string url;
    int64_t cap;
  } cases[] = {
      {server->url("/to-http"), kMaxPackageBytes},
      {"http://127.0.0.1:" + std::to_string(server->port()) + "/pkg.zip", kMaxPackageBytes},
      {server->url("/pkg.zip"), int64_t(package.size()) - 1},
  };
  for (const auto& c : cases) {
    auto d = deps();
    d.maxPackageBytes = c.cap;
    Updater capped(d);
    auto r = capped.downloadUpdate(c.url, config.macSha256);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().text().find(kUpdateDownloadFailed), std::string::npos) << r.error().text();
    EXPECT_TRUE(tempRootEmpty());
  }
  // None of these is retried.
  auto d = deps();
  d.maxPackageBytes = 10;
  Updater capped(d);
  int before = server->requests();
  EXPECT_EQ(capped.StartUpdate().status, 1);
  // Exactly one request. A retry would also wait on the fake clock, which nobody moves here.
  EXPECT_EQ(server->requests(), before + 1);
}

// The digest of each package is correct, so the failure comes from the install step and not from
// verification.
TEST_F(UpdaterTest, PackagesThatCannotBeInstalledLeaveTheBundleAlone) {
  struct Case {
    const char* name;
    std::string path;
    std::string zip;
  } cases[] = {
      {"entry leaving the folder", "/evil.zip",
       fakes::FakeBundleTree::makeZip({{"Tovrax.app/Contents/version", "new"}, {"../../escaped", "x"}})},
      {"absolute entry", "/abs.zip", fakes::FakeBundleTree::makeZip({{"/tmp/tovrax-abs-escape", "x"}})},
      {"no bundle inside", "/plain.zip", fakes::FakeBundleTree::makeZip({{"readme.txt", "x"}})},
      {"disk image", "/pkg.dmg", package},
      {"not a zip", "/broken.zip", "PK but not really"},
  };
  for (const auto& c : cases) {
    config.macUrl = server->url(c.path);
    config.macSha256 = fakes::sha256Hex(c.zip);
    serve(c.path, {200, c.zip});
    Updater u(deps());
    ResultEnvelope r = u.StartUpdate();
    EXPECT_EQ(r.data, Localize("update_apply_failed")) << c.name << ": " << r.error;
    EXPECT_EQ(tree.installedVersion(), "old") << c.name;
    // Neither a staging folder nor a backup may remain next to the bundle.
    EXPECT_EQ(appsFolder(), (std::vector<std::string>{"Tovrax.app"})) << c.name;
    EXPECT_TRUE(tempRootEmpty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/tovrax-abs-escape"));
}

TEST_F(UpdaterTest, UpperCaseZipExtensionIsAccepted) {
  config.macUrl = server->url("/PKG.ZIP");
  serve("/PKG.ZIP", {200, package});
  Updater u(deps());
  EXPECT_EQ(u.StartUpdate().status, 0);
  EXPECT_EQ(tree.installedVersion(), "new");
}

TEST_F(UpdaterTest, FailedRelaunchStillCountsAsInstalled) {
  relaunchResult = fail("exec: \"open\": executable file not found in $PATH");
  Updater u(deps());
  // The new bundle is already in place when the relaunch fails, so the call still reports success
  // and the after-install hook still runs.
  EXPECT_EQ(u.StartUpdate().status, 0);
  EXPECT_EQ(afterInstall.load(), 1);
}

TEST_F(UpdaterTest, ChecksBeforeAnyDownload) {
  struct Case {
    const char* name;
    // Changes either the fixture, which the hooks read later, or this case's copy of the deps.
    std::function<void(UpdaterTest&, UpdaterDeps&)> setup;
    const char* message;
  } cases[] = {
      {"no configuration", [](UpdaterTest& t, UpdaterDeps&) { t.loaded = false; }, "update_unavailable"},
      {"no digest", [](UpdaterTest& t, UpdaterDeps&) { t.config.macSha256 = " "; }, "update_unavailable"},
      {"foreign address", [](UpdaterTest& t, UpdaterDeps&) { t.config.macUrl = "https://elsewhere.example/p.zip"; },
       "update_unavailable"},
      {"not a bundle",
       [](UpdaterTest&, UpdaterDeps& d) { d.bundlePath = [] { return bundleOfExecutable("/usr/bin/tovrax"); }; },
       "update_unsupported_here"},
      {"not newer", [](UpdaterTest& t, UpdaterDeps&) { t.config.latest = "2026.11.07"; }, "update_not_newer"},
      {"no latest", [](UpdaterTest& t, UpdaterDeps&) { t.config.latest = ""; }, "update_not_newer"},
  };
  for (const auto& c : cases) {
    // Gives each case a new server, whose request count starts at zero, and the default config.
    SetUp();
    auto d = deps();
    c.setup(*this, d);
    Updater u(d);
    // The 2026.11.07 case writes the default latest date with dots, and that form does not count
    // as newer.
    EXPECT_EQ(u.StartUpdate().data, Localize(c.message)) << c.name;
    EXPECT_EQ(server->requests(), 0) << c.name;
    server->stop();
  }
}

TEST_F(UpdaterTest, SecondCallWhileRunningIsRefusedAtOnce) {
  config.macUrl = "https://127.0.0.1:1/pkg.zip";
  Updater u(deps());
  auto first = std::async(std::launch::async, [&] { return u.StartUpdate(); });
  // Once the first call waits on the clock it is certainly still running, so the second call
  // cannot win the race.
  ASSERT_TRUE(clock.waitForPending(1));  // the first call pauses between attempts
  EXPECT_EQ(u.StartUpdate().data, Localize("update_already_running"));
  while (first.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    if (clock.pending()) clock.advance(std::chrono::hours(1));
  // Collecting the result also ends the worker, so config can then be changed without another
  // thread reading it.
  EXPECT_EQ(first.get().status, 1);
  // After the first has failed a new call proceeds again.
  config.macUrl = server->url("/pkg.zip");
  // The same Updater is used, which shows that the running mark is cleared after a failure and
  // that the config is read afresh.
  EXPECT_EQ(u.StartUpdate().status, 0);
}

TEST_F(UpdaterTest, SignedAddressQueryStaysOutOfLogsAndErrors) {
  testing::ScopedLogCapture logs;
  config.macUrl = server->url("/missing.zip?sig=TOPSECRET");
  Updater u(deps());
  ResultEnvelope r = runWithRetries(u);
  EXPECT_EQ(r.status, 1);
  // The query is part of the address that fails, yet neither the error nor the log may repeat it,
  // while the 404 must still be there to explain the failure.
  EXPECT_EQ(r.error.find("TOPSECRET"), std::string::npos) << r.error;
  EXPECT_EQ(logs.sink->all().find("TOPSECRET"), std::string::npos);
  EXPECT_NE(r.error.find("404"), std::string::npos) << r.error;
}

TEST_F(UpdaterTest, StartUpCleanupDeletesOnlyItsOwnFolders) {
  fs::path apps = fs::path(tree.bundle()).parent_path();
  fs::create_directories(apps / (std::string(kStagingPrefix) + "1"));
  // The marker file is what makes the folder deletable. The other staging folder has the right
  // prefix but no marker, so it stays.
  testing::writeText((apps / (std::string(kStagingPrefix) + "1") / std::string(kOwnerMarkerName)).string(), "x");
  fs::create_directories(apps / (std::string(kStagingPrefix) + "someone-elses"));
  fs::create_directories(apps / ("Tovrax.app" + std::string(kBackupSuffix)));  // unmarked
  // Folders without the marker do not count as leftovers, so the result is true although two of
  // them remain.
  EXPECT_TRUE(removeUpdateLeftovers(tree.bundle()));
  EXPECT_EQ(appsFolder(), (std::vector<std::string>{std::string(kStagingPrefix) + "someone-elses", "Tovrax.app",
                                                    "Tovrax.app" + std::string(kBackupSuffix)}));
}

TEST_F(UpdaterTest, CleanupRetriesFiveTimesTwoSecondsApart) {
  std::atomic<int> calls{0};
  auto d = deps();
  d.removeLeftovers = [&](const std::string& bundle) {
    EXPECT_EQ(bundle, tree.bundle());
    ++calls;
    return false;  // a backup that resists
  };
  Updater u(d);
  auto start = clock.now();
  auto f = std::async(std::launch::async, [&] { u.delayedUpdateCleanup(); });
  while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    if (clock.pending()) clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(calls.load(), 5);
  // Five calls with four pauses of 2 seconds between them; there is no wait before the first or
  // after the last.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(8));
}

TEST(UpdaterNames, PackageNamesAndBundles) {
  EXPECT_EQ(packageFileName("https://h/dl/pkg.zip?sig=1"), "pkg.zip");
  // An empty last segment, a missing path and a dot-dot segment give no usable file name, so the
  // default stands in.
  EXPECT_EQ(packageFileName("https://h/dl/"), kDefaultPackageName);
  EXPECT_EQ(packageFileName("https://h"), kDefaultPackageName);
  EXPECT_EQ(packageFileName("https://h/.."), kDefaultPackageName);
  EXPECT_EQ(bundleOfExecutable("/Applications/Tovrax.app/Contents/MacOS/tovrax").value(), "/Applications/Tovrax.app");
  EXPECT_FALSE(bundleOfExecutable("/usr/local/bin/tovrax"));
  // The folder layout alone is not enough; the outer folder must also end in .app.
  EXPECT_FALSE(bundleOfExecutable("/opt/Tovrax/Contents/MacOS/tovrax"));
  // This build does not run from a bundle: the running program cannot update itself.
  EXPECT_FALSE(appBundlePath());
}

TEST(UpdaterUnpack, LinksMayNotLeadOutOfTheFolder) {
  TempDir dir;
  std::string archive = dir / "p.zip";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Pairs of link name and target. A relative target counts from the link's own folder, so real
    // stays inside while three steps up from A.app leave the destination.
    std::vector<std::pair<std::string, std::string>> links;
    bool ok;
  } cases[] = {
      {"link inside", {{"A.app/Contents/real", "x"}}, {{"A.app/Contents/alias", "real"}}, true},
      {"absolute link", {}, {{"A.app/out", "/etc"}}, false},
      {"climbing link", {}, {{"A.app/out", "../../.."}}, false},
  };
  for (const auto& c : cases) {
    testing::writeText(archive, fakes::FakeBundleTree::makeZip(c.files, c.links));
    std::string dest = dir / (std::string("dest-") + c.name);
    fs::create_directories(dest);
    EXPECT_EQ(bool(unpackZip(archive, dest)), c.ok) << c.name;
  }
  // The link is kept as a link with its target text unchanged, not replaced by a copy of the file.
  EXPECT_EQ(fs::read_symlink(dir / "dest-link inside/A.app/Contents/alias"), "real");

  // A later entry may not write through a link that an earlier one made.
  fs::create_directories(dir / "victim");
  testing::writeText(archive, fakes::FakeBundleTree::makeZip({}, {{"A.app/l", "."}}));
  std::string dest = dir / "dest-through";
  fs::create_directories(dest);
  ASSERT_TRUE(unpackZip(archive, dest));
  fs::create_symlink(dir / "victim", dest + "/planted");  // as a hostile archive could leave
  // The entry name is harmless in itself, so the refusal has to come from looking at what already
  // lies in the destination.
  testing::writeText(archive, fakes::FakeBundleTree::makeZip({{"planted/x", "x"}}));
  EXPECT_FALSE(unpackZip(archive, dest));
  EXPECT_FALSE(fs::exists(dir / "victim/x"));
}

TEST(UpdaterNames, FindAppBundleTakesTheFirstInLexicalOrder) {
  TempDir dir;
  fs::create_directories(dir / "b/Z.app/inner.app");
  fs::create_directories(dir / "a/c/Y.app");
  // The a folder sorts before b, so Y.app wins although it lies one level deeper.
  EXPECT_EQ(findAppBundle(dir.path()), dir / "a/c/Y.app");
  TempDir none;
  EXPECT_EQ(findAppBundle(none.path()), "");
}

}  // namespace
}  // namespace tovrax::app
