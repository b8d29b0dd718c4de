/*
 * Checks how an installation gets its identifier and keeps it. A stored value wins, then one
 * derived from the machine's UUID, then one from a hardware address, and a random one is the last
 * resort. The store wraps this choice: it reads the state file, takes over an older id file if
 * there is one, and saves what it computed so that later starts return the same value. The tests
 * replace the machine sources with fixed strings, where an empty string means that the source has
 * nothing to offer.
 */
#include "app/installation_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "test_util.h"

namespace tovrax::app {
namespace {

using testing::TempDir;

// The value is captured by copy, so the source can be called long after the argument is gone.
IdSource fixed(std::string v) {
  return [v] { return v; };
}

TEST(InstallationIdCompute, SourcesInOrder) {
  std::string fromUuid = computeInstallationID("", fixed("uuid-1"), fixed("aa:bb"));
  EXPECT_EQ(fromUuid.size(), 32u);
  EXPECT_EQ(fromUuid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The hardware address differs but the id does not: once there is a UUID, the address has no
  // influence.
  EXPECT_EQ(fromUuid, computeInstallationID("", fixed("uuid-1"), fixed("cc:dd")));  // stable
  EXPECT_NE(fromUuid, computeInstallationID("", fixed(""), fixed("aa:bb")));
  // A stored id is returned as it is and never checked for the 32-digit hexadecimal form.
  EXPECT_EQ(computeInstallationID("not-hex", fixed("uuid-1"), fixed("aa:bb")), "not-hex");
  std::string r1 = computeInstallationID("", fixed(""), fixed(""));
  EXPECT_EQ(r1.size(), 32u);
  // With both machine sources empty, two calls differ, which shows that the id is now random.
  EXPECT_NE(r1, computeInstallationID("", fixed(""), fixed("")));
  // The fourth argument takes the place of the random source. If that fails too, the result is
  // empty, so callers can get an empty id.
  EXPECT_EQ(computeInstallationID("", fixed(""), fixed(""), fixed("")), "");
}

TEST(InstallationIdCompute, MachineIdFileIsTheUuidSource) {
  TempDir dir;
  testing::writeText(dir / "machine-id", "  4f1c0ffee\n");
  EXPECT_EQ(platformUUID((dir / "machine-id").c_str()), "4f1c0ffee");
  // A missing file gives an empty string and not an error, which is what sends the computation on
  // to the next source.
  EXPECT_EQ(platformUUID((dir / "missing").c_str()), "");
}

TEST(InstallationIdCompute, HardwareAddressFormIsLowerHexPairs) {
  std::string mac = primaryMacAddress();
  if (mac.empty()) GTEST_SKIP() << "no interface with a hardware address";
  for (size_t i = 0; i < mac.size(); ++i) {
    // In a form like "aa:bb" the indexes 2, 5, 8 and so on hold the colons; the others must be
    // lower-case hexadecimal digits.
    if (i % 3 == 2)
      EXPECT_EQ(mac[i], ':');
    else
      EXPECT_NE(std::string("0123456789abcdef").find(mac[i]), std::string::npos) << mac;
  }
}

TEST(InstallationIdStore, StoredIdIsReturnedUnchangedAndNotRewritten) {
  TempDir dir;
  StateFiles files(dir.path());
  ASSERT_TRUE(files.updateConfigState([](ConfigState& s) {
    s.device = "legacy id";
    s.fetchedAt = 5;
  }));
  auto before = std::filesystem::last_write_time(files.configStatePath());
  InstallationIdStore store(files, fixed("uuid"), fixed(""));
  EXPECT_EQ(store.get(), "legacy id");
  // An unchanged modification time shows that reading a stored id does not write the file again.
  EXPECT_EQ(std::filesystem::last_write_time(files.configStatePath()), before);
}

TEST(InstallationIdStore, OlderIdFileMovesIntoTheStateFile) {
  TempDir dir;
  StateFiles files(dir.path());
  testing::writeText(dir / std::string(kOldIdFileName), "  old-id \n");
  InstallationIdStore store(files, fixed("uuid"), fixed(""));
  // The older id wins over the available UUID, with the white space around it trimmed.
  EXPECT_EQ(store.get(), "old-id");
  EXPECT_EQ(files.readConfigState().device, "old-id");
  EXPECT_EQ(testing::modeOf(files.configStatePath()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / std::string(kOldIdFileName)));
}

TEST(InstallationIdStore, StableAcrossStartsAndAfterTheStateFileIsLost) {
  TempDir dir;
  StateFiles files(dir.path());
  std::string first = InstallationIdStore(files, fixed("uuid"), fixed("")).get();
  // The UUID source has changed, so the same id can only have come from the state file.
  EXPECT_EQ(InstallationIdStore(files, fixed("other"), fixed("")).get(), first);  // read back
  std::filesystem::remove(files.configStatePath());
  EXPECT_EQ(InstallationIdStore(files, fixed("uuid"), fixed("")).get(), first);  // derived again

  // A random id is kept by the state file.
  TempDir dir2;
  StateFiles files2(dir2.path());
  std::string random = InstallationIdStore(files2, fixed(""), fixed("")).get();
  // Nothing can be derived here, so this id would be lost for good together with the state file.
  EXPECT_EQ(InstallationIdStore(files2, fixed(""), fixed("")).get(), random);
}

TEST(InstallationIdStore, ConcurrentFirstCallsComputeOnce) {
  TempDir dir;
  StateFiles files(dir.path());
  std::atomic<int> calls{0};
  InstallationIdStore store(files, [&] { ++calls; return std::string("uuid"); }, fixed(""));
  // The launch policy forces real threads. With the default policy both calls might be deferred
  // and run one after the other.
  auto a = std::async(std::launch::async, [&] { return store.get(); });
  auto b = std::async(std::launch::async, [&] { return store.get(); });
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(calls.load(), 1);
}

TEST(InstallationIdStore, FailedWriteKeepsTheIdForThisRun) {
  TempDir dir;
  StateFiles files(dir / "missing-folder");
  InstallationIdStore store(files, fixed("uuid"), fixed(""));
  // The folder does not exist, so the state file cannot be written. The caller still gets a full
  // id, not an error or an empty string.
  EXPECT_EQ(store.get().size(), 32u);
}

}  // namespace
}  // namespace tovrax::app
