// The device simulator run as its own process mounts, lists and unmounts a developer disk image for
// the image mounter client, one client per operation as the workbench opens them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "device/manager.h"
#include "device/pair_record.h"
#include "fakes/device/temp_dir.h"
#include "services/image_mounter.h"

extern char** environ;

namespace tovrax {
namespace {

using namespace std::chrono_literals;

class MounterSimProcess {
 public:
  explicit MounterSimProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), TOVRAX_DEVICESIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = std::make_unique<FdStream>(out[0], "devicesim stdout");
  }
  ~MounterSimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string line() {
    std::string s;
    (void)out_->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    uint8_t c;
    while (true) {
      auto n = out_->read(std::span<uint8_t>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      s += static_cast<char>(c);
    }
    return s;
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<FdStream> out_;
};

TEST(ImageMounterSimulation, DeveloperImageMountedListedAndUnmounted) {
  fakes::TempDir dir;
  MounterSimProcess sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records"});
  ASSERT_EQ(sim.line(), "ready unix://" + (dir / "usbmuxd"));
  auto store = openPairRecordStore(dir / "records").value();
  DeviceManager mgr(dir / "usbmuxd", store);
  auto handle = mgr.GetWithConnection(Context(), "", "").value();
  Context ctx = Context::background().withTimeout(20s);
  auto client = [&] { return newImageMounterClient(ctx, handle).value(); };

  EXPECT_TRUE(client()->IsDevModeEnabled().value());
  EXPECT_TRUE(client()->ListImages("Developer").value().empty());

  std::string image = dir / "DeveloperDiskImage.dmg";
  ASSERT_TRUE(writeFileAtomic(image, std::string(100000, 'd')));
  ASSERT_TRUE(writeFileAtomic(image + ".signature", std::string_view("sim-signature")));
  auto mounted = client()->MountDeveloperImage(image);
  ASSERT_TRUE(mounted) << mounted.error().text();
  auto listed = client()->ListImages("Developer").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (Bytes{'s', 'i', 'm', '-', 's', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'}));

  auto unmounted = client()->UnmountDeveloperImage();
  ASSERT_TRUE(unmounted) << unmounted.error().text();
  EXPECT_TRUE(client()->ListImages("Developer").value().empty());
}

}  // namespace
}  // namespace tovrax
