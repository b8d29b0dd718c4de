// The device manager over the simulated multiplexer daemon and devices: in-process, and through the
// device simulator run as its own process with the environment overrides pointed at it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "device/lockdown_protocol.h"
#include "device/manager.h"
#include "device/pair_record.h"
#include "device/usbmux_protocol.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/temp_dir.h"

extern char** environ;

namespace tovrax {
namespace {

using fakes::FakeDevice;
using fakes::FakeDeviceInfo;
using fakes::FakeUsbmuxd;
using fakes::TempDir;

constexpr auto kWait = std::chrono::seconds(10);

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

Result<DeviceChangeEvent> nextEvent(DeviceSubscription& sub) {
  return sub.events().recv(Context::background().withTimeout(kWait));
}

TEST(DeviceSimulation, ManagerOverTheSimulatedDaemon) {
  TempDir dir;
  auto daemon = FakeUsbmuxd::start(dir / "usbmuxd").value();
  auto wifi = std::make_shared<FakeDevice>(FakeDeviceInfo{.udid = "wifi-1", .connectionType = "Network"});
  auto phone = std::make_shared<FakeDevice>(FakeDeviceInfo{.udid = "phone-1", .name = "Phone One"});
  auto pad = std::make_shared<FakeDevice>(FakeDeviceInfo{.udid = "pad-1", .productType = "iPad13,1"});
  phone->addService("com.example.secure-echo", fakes::echoService(), {.tls = true});
  daemon->addDevice(wifi);
  daemon->addDevice(phone, true, /*withPairRecord=*/false);  // its record lives in our store
  daemon->addDevice(pad, false);

  // Pair-record store: save, load, list and delete, with owner-only modes.
  std::string folder = dir / "lockdown";
  auto store = openPairRecordStore(folder).value();
  ASSERT_TRUE(store->Save(phone->pairRecord()));
  ASSERT_TRUE(store->Save(pad->pairRecord()));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/phone-1.plist"), 0600u);
  EXPECT_EQ(store->List().value(), (std::vector<std::string>{"pad-1", "phone-1"}));
  ASSERT_TRUE(store->Load("phone-1"));

  DeviceManager mgr(daemon->address(), store);

  // Listing: USB before Network.
  auto list = mgr.List().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].UDID, "phone-1");
  EXPECT_EQ(list[1].UDID, "wifi-1");
  auto byConn = mgr.GetWithConnection(Context(), "", "Network");
  ASSERT_TRUE(byConn);
  EXPECT_EQ(byConn->UDID, "wifi-1");

  // Events: the attached devices first, then a new attach and a detach; cancel ends the subscription.
  Context ctx = Context::background().withCancel();
  auto sub = mgr.Subscribe(ctx).value();
  std::set<std::string> initial;
  for (int i = 0; i < 2; ++i) {
    auto ev = nextEvent(*sub);
    ASSERT_TRUE(ev) << ev.error().text();
    EXPECT_EQ(ev->Kind, DeviceEventKind::DeviceAttached);
    initial.insert(ev->Device.UDID);
  }
  EXPECT_EQ(initial, (std::set<std::string>{"phone-1", "wifi-1"}));
  daemon->attach("pad-1");
  auto attached = nextEvent(*sub);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->Kind, DeviceEventKind::DeviceAttached);
  EXPECT_EQ(attached->Device.UDID, "pad-1");
  daemon->detach("wifi-1");
  auto detached = nextEvent(*sub);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->Kind, DeviceEventKind::DeviceDetached);
  EXPECT_EQ(detached->Device.UDID, "wifi-1");
  ctx.cancel();
  EXPECT_FALSE(nextEvent(*sub));
  EXPECT_TRUE(sub->Wait());

  // A TLS lockdown session and a TLS service through the handle's dial function.
  auto h = mgr.GetWithConnection(Context(), "phone-1", "").value();
  auto ld = mgr.OpenLockdown(Context(), h);
  ASSERT_TRUE(ld) << ld.error().text();
  EXPECT_TRUE((*ld)->Conn().TLSEnabled());
  std::string name;
  ASSERT_TRUE((*ld)->GetValue("", lockdown::kValueDeviceName, &name));
  EXPECT_EQ(name, "Phone One");
  (void)(*ld)->Close();

  auto svc = h.Dial(Context::background().withTimeout(kWait), "com.example.secure-echo");
  ASSERT_TRUE(svc) << svc.error().text();
  EXPECT_TRUE((*svc)->TLSEnabled());
  ASSERT_TRUE((*svc)->write(asBytes("over tls")));
  uint8_t buf[8];
  ASSERT_TRUE(readFull(**svc, buf));
  EXPECT_EQ(asText(ByteView(buf, 8)), "over tls");

  auto missing = h.Dial(Context(), "com.apple.mobile.not-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errServiceUnavailable));
  EXPECT_EQ(missing.error().text(), "service unavailable: \"com.apple.mobile.not-here\"");

  // Deleting removes the record from the store and from the daemon.
  ASSERT_TRUE(mgr.DeletePairRecord("pad-1"));
  EXPECT_EQ(store->List().value(), (std::vector<std::string>{"phone-1"}));
  EXPECT_TRUE(store->Load("pad-1").error().is(errPairRecordNotFound));
}

// The simulator as its own process.
class Simulator {
 public:
  Simulator(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all{TOVRAX_DEVICESIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = std::make_unique<FdStream>(out[0], "devicesim stdout");
  }
  ~Simulator() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // One line of output, bounded in time.
  std::string line() {
    std::string s;
    (void)stdout_->setReadDeadline(std::chrono::steady_clock::now() + kWait);
    uint8_t c;
    while (true) {
      auto n = stdout_->read(std::span<uint8_t>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      s += static_cast<char>(c);
    }
    return s;
  }
  void command(const std::string& cmd) {
    std::string l = cmd + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::unique_ptr<FdStream> stdout_;
};

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DeviceSimulation, SimulatorProcessSeenThroughTheEnvironmentOverrides) {
  TempDir dir;
  std::string config = dir / "devices.json";
  std::ofstream(config) << R"({"devices": [{"udid": "sim-net", "connectionType": "Network"},
                                             {"udid": "sim-usb", "name": "Sim Phone", "productType": "iPhone15,2"}]})";
  Simulator sim({"--socket", dir / "usbmuxd", "--pair-records", dir / "records", "--config", config, "--device",
                 "udid=sim-arg,type=iPad8,1,conn=Network,attached=false"});
  ASSERT_TRUE(sim.started());
  std::string ready = sim.line();
  ASSERT_EQ(ready, "ready unix://" + (dir / "usbmuxd"));

  ScopedEnv daemonAddr(usbmux::kSocketAddressEnv, dir / "usbmuxd");
  ScopedEnv recordDir(kPairRecordDirEnv, dir / "records");
  auto store = openPairRecordStore("").value();
  EXPECT_EQ(store->Dir(), dir / "records");
  EXPECT_EQ(store->List().value(), (std::vector<std::string>{"sim-arg", "sim-net", "sim-usb"}));
  EXPECT_EQ(modeOf(dir / "records/sim-usb.plist"), 0600u);

  DeviceManager mgr("", store);
  auto list = mgr.List();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UDID, "sim-usb");
  EXPECT_EQ((*list)[1].Properties.ConnectionType, "Network");

  auto ld = mgr.OpenLockdown(Context(), (*list)[0]);
  ASSERT_TRUE(ld) << ld.error().text();
  std::string type;
  ASSERT_TRUE((*ld)->GetValue("", lockdown::kValueProductType, &type));
  EXPECT_EQ(type, "iPhone15,2");
  (void)(*ld)->Close();

  Context ctx = Context::background().withCancel();
  auto sub = mgr.Subscribe(ctx).value();
  ASSERT_TRUE(nextEvent(*sub));
  ASSERT_TRUE(nextEvent(*sub));
  sim.command("detach sim-usb");
  EXPECT_EQ(sim.line(), "ok");
  auto ev = nextEvent(*sub);
  ASSERT_TRUE(ev) << ev.error().text();
  EXPECT_EQ(ev->Kind, DeviceEventKind::DeviceDetached);
  EXPECT_EQ(ev->Device.UDID, "sim-usb");
  sim.command("attach sim-usb");
  EXPECT_EQ(sim.line(), "ok");
  ev = nextEvent(*sub);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, DeviceEventKind::DeviceAttached);
  ctx.cancel();
  EXPECT_TRUE(sub->Wait());

  // A device given on the command line, attached later; its product type keeps its comma.
  sim.command("attach sim-arg");
  EXPECT_EQ(sim.line(), "ok");
  auto arg = mgr.GetWithConnection(Context(), "sim-arg", "");
  ASSERT_TRUE(arg) << arg.error().text();
  auto tcp = mgr.OpenTCP(Context(), *arg, lockdown::kPort);
  ASSERT_TRUE(tcp) << tcp.error().text();
  LockdownClient plain(newDeviceConn(std::move(*tcp)));
  ASSERT_TRUE(plain.GetValue("", lockdown::kValueProductType, &type));
  EXPECT_EQ(type, "iPad8,1");

  sim.command("quit");
  EXPECT_EQ(sim.wait(), 0);
}

}  // namespace
}  // namespace tovrax
