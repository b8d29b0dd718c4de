// devicesim: a simulated USB multiplexer daemon with simulated devices, for running and testing the
// program without a phone.
//
//   devicesim --socket /tmp/usbmuxd --pair-records /tmp/records [--config devices.json]
//             [--device udid=ABC,name=My iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2L,conn=USB]
//
// Then run the program with USBMUXD_SOCKET_ADDRESS=/tmp/usbmuxd TOVRAX_PAIR_RECORD_DIR=/tmp/records.
// The config file is JSON: {"devices": [{"udid": "...", "name": "...", "productType": "...",
// "productVersion": "...", "buildVersion": "...", "serialNumber": "...", "connectionType": "USB",
// "attached": true}]}. Without devices one default device is simulated.
//
// Commands on standard input, one a line: "attach UDID", "detach UDID", "list", "quit", and
// "backup UDID SWITCH" for the backup service's test switches (close-in-upload, silent,
// end-code=N, hold-sync-lock, close-in-password-change, clear, and "wipe", which empties the phone), and "state UDID", which prints one JSON line of what the
// device's services recorded (positions, actions, profiles, images, lockdown values). A device
// key devmode=off starts a device with developer mode switched off; a restart request detaches the
// device for about 2 s. A device key omit=KEY,KEY,... leaves those lockdown values out of the
// device's answers (KEY* leaves out every key that begins with KEY). A device key afc=fail gives a
// file service that hangs up on every request (the device details then lack its sizes). SIGUSR1
// detaches every device, SIGUSR2 attaches every device, SIGINT and SIGTERM stop the simulator.
// "ready <address>" is printed once the socket accepts connections.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "device/pair_record.h"
#include "services/afc_protocol.h"
#include "fakes/backup/keep_alive.h"
#include "fakes/backup/sim_backup.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/device/pki.h"
#include "fakes/dtx/sim_services.h"
#include "tools/devicesim/services.h"

using namespace tovrax;

namespace {

struct DeviceSpec {
  fakes::FakeDeviceInfo info;
  bool attached = true;
  bool devMode = true;
  bool keepAlive = true;  // "keepalive=false" leaves the backup keep-alive service out
  uint64_t usedBytes = 0;  // "used=N": the bytes the device's storage reports in use (0: the default)
  std::vector<std::string> omit;  // "omit=K,K*": lockdown keys the device does not answer
  bool afcFails = false;  // "afc=fail": the file service hangs up on every request
};

// Whether a key is one of the omitted ones ("Baseband*" covers every key beginning so).
bool omitted(const std::vector<std::string>& omit, const std::string& key) {
  for (const auto& o : omit) {
    if (!o.empty() && o.back() == '*' ? key.starts_with(std::string_view(o).substr(0, o.size() - 1)) : key == o)
      return true;
  }
  return false;
}

struct SimDevice {
  std::shared_ptr<fakes::FakeDevice> device;
  devicesim::SimulatedServices services;
};

std::string hexOf(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// What the services recorded, for tests that drive the program and check the device's side.
nlohmann::json deviceState(const SimDevice& d) {
  nlohmann::json j;
  j["udid"] = d.device->udid();
  if (auto b = fakes::simBackupState(d.device->udid())) {
    std::lock_guard l(b->mu);
    j["backup"] = {{"files", b->phone ? b->phone->files.size() : 0}, {"reboots", b->reboots},
                   {"encrypted", !b->password.empty()}, {"requests", b->requests.load()}};
  }
  {
    auto& st = *d.services.services;
    std::lock_guard l(st.mu);
    j["legacyPositions"] = nlohmann::json::array();
    for (const auto& [lat, lon] : st.locations) j["legacyPositions"].push_back({lat, lon});
    j["actions"] = st.actions;
    j["devModeReveals"] = st.devModeReveals;
    j["profiles"] = nlohmann::json::array();
    for (const auto& p : st.profiles)
      j["profiles"].push_back({{"identifier", p.identifier}, {"displayName", p.displayName}});
  }
  {
    auto log = fakes::simLocationLog(d.services.devTools.get());
    std::lock_guard l(log->mu);
    j["positions"] = nlohmann::json::array();
    for (const auto& [lat, lon] : log->positions) j["positions"].push_back({lat, lon});
    j["locationStops"] = log->stops;
  }
  {
    auto& im = *d.services.images;
    std::lock_guard l(im.mu);
    j["devMode"] = im.devMode;
    j["developerImages"] = nlohmann::json::array();
    for (const auto& sig : im.developer) j["developerImages"].push_back(hexOf(sig));
    j["personalizedImages"] = im.personalized.size();
  }
  auto name = d.device->value("", "DeviceName");
  j["name"] = name && name->isString() ? name->str() : "";
  auto wifi = d.device->value("com.apple.mobile.wireless_lockdown", "EnableWifiDebugging");
  j["wifiDebugging"] = wifi && wifi->asBool() ? nlohmann::json(*wifi->asBool()) : nlohmann::json(nullptr);
  return j;
}

void usage() {
  std::fprintf(stderr,
               "usage: devicesim --socket PATH --pair-records DIR [--config FILE.json] [--device k=v,...]...\n"
               "device keys: udid name type version build serial conn attached devmode keepalive used omit afc\n");
}

bool applyKey(DeviceSpec& d, const std::string& k, const std::string& v) {
  if (k == "udid") d.info.udid = v;
  else if (k == "name") d.info.name = v;
  else if (k == "type" || k == "productType") d.info.productType = v;
  else if (k == "version" || k == "productVersion") d.info.productVersion = v;
  else if (k == "build" || k == "buildVersion") d.info.buildVersion = v;
  else if (k == "serial" || k == "serialNumber") d.info.serialNumber = v;
  else if (k == "conn" || k == "connectionType") d.info.connectionType = v;
  else if (k == "attached") d.attached = v != "false" && v != "0";
  else if (k == "devmode") d.devMode = v != "off" && v != "false" && v != "0";
  else if (k == "keepalive") d.keepAlive = v != "false" && v != "0";
  else if (k == "afc") d.afcFails = v == "fail";
  else if (k == "used") d.usedBytes = std::strtoull(v.c_str(), nullptr, 10);
  else if (k == "omit") {
    std::stringstream ss(v);
    for (std::string key; std::getline(ss, key, ',');)
      if (!key.empty()) d.omit.push_back(key);
  }
  else return false;
  return true;
}

// "k=v,k=v"; a piece without "=" continues the previous value (product types contain commas).
bool parseDeviceArg(const std::string& arg, DeviceSpec& d) {
  std::vector<std::pair<std::string, std::string>> kv;
  std::stringstream ss(arg);
  std::string piece;
  while (std::getline(ss, piece, ',')) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      if (kv.empty()) return false;
      kv.back().second += "," + piece;
    } else {
      kv.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : kv)
    if (!applyKey(d, k, v)) {
      std::fprintf(stderr, "devicesim: unknown device key \"%s\"\n", k.c_str());
      return false;
    }
  return true;
}

bool loadConfig(const std::string& path, std::vector<DeviceSpec>& out) {
  auto text = readTextFile(path, 1 << 20);
  if (!text) {
    std::fprintf(stderr, "devicesim: %s\n", text.error().what());
    return false;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
    std::fprintf(stderr, "devicesim: %s: expected {\"devices\": [...]}\n", path.c_str());
    return false;
  }
  for (const auto& item : j["devices"]) {
    if (!item.is_object()) return false;
    DeviceSpec d;
    for (const auto& [k, v] : item.items()) {
      std::string value = v.is_string() ? v.get<std::string>() : v.dump();
      if (!applyKey(d, k, value)) {
        std::fprintf(stderr, "devicesim: unknown device key \"%s\"\n", k.c_str());
        return false;
      }
    }
    out.push_back(d);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, recordDir, config;
  std::vector<DeviceSpec> specs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket") socketPath = next();
    else if (a == "--pair-records") recordDir = next();
    else if (a == "--config") config = next();
    else if (a == "--device") {
      DeviceSpec d;
      if (!parseDeviceArg(next(), d)) return 2;
      specs.push_back(d);
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (socketPath.empty() || recordDir.empty()) {
    usage();
    return 2;
  }
  if (!config.empty() && !loadConfig(config, specs)) return 2;
  if (specs.empty()) specs.push_back(DeviceSpec{});

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto pki = std::make_unique<fakes::DevicePki>(fakes::DevicePki::generate());
  auto store = openPairRecordStore(recordDir);
  if (!store) {
    std::fprintf(stderr, "devicesim: %s\n", store.error().what());
    return 1;
  }
  ::unlink(socketPath.c_str());  // a socket left by an earlier run
  auto daemon = fakes::FakeUsbmuxd::start(socketPath);
  if (!daemon) {
    std::fprintf(stderr, "devicesim: %s\n", daemon.error().what());
    return 1;
  }
  std::vector<std::shared_ptr<fakes::FakeDevice>> devices;
  std::vector<SimDevice> sims;
  for (const auto& s : specs) {
    auto dev = std::make_shared<fakes::FakeDevice>(s.info, *pki);
    auto services = devicesim::registerServices(*dev);
    services.images->devMode = s.devMode;
    if (s.afcFails) dev->addService(std::string(afc::kServiceName), [](StreamPtr st) { (void)st->close(); });
    if (!s.omit.empty()) dev->eraseValues("", [&](const std::string& key) { return omitted(s.omit, key); });
    {
      // A restarting device leaves the daemon's list for a while, then comes back.
      fakes::FakeUsbmuxd* d = daemon->get();
      std::string udid = dev->udid();
      std::lock_guard l(services.services->mu);
      services.services->onAction = [d, udid](const std::string& action) {
        if (action != "Restart") return;
        std::thread([d, udid] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          d->detach(udid);
          std::this_thread::sleep_for(std::chrono::seconds(2));
          d->attach(udid);
        }).detach();
      };
    }
    sims.push_back({dev, services});
    if (s.keepAlive) fakes::addKeepAliveService(*dev);  // answered by the host during a backup
    if (s.usedBytes)
      if (auto b = fakes::simBackupState(dev->udid()))
        if (auto m = std::dynamic_pointer_cast<fakes::MemoryAfcFs>(b->media)) {
          constexpr uint64_t kTotal = 128ULL << 30;
          m->setDeviceInfo(s.info.productType, kTotal, kTotal - std::min(s.usedBytes, kTotal), 4096);
        }
    if (auto st = (*store)->Save(dev->pairRecord()); !st) {
      std::fprintf(stderr, "devicesim: %s\n", st.error().what());
      return 1;
    }
    (*daemon)->addDevice(dev, s.attached);
    devices.push_back(dev);
    // A restore that asks for a reboot detaches the device and attaches it again.
    if (auto b = fakes::simBackupState(dev->udid())) {
      fakes::FakeUsbmuxd* d = daemon->get();
      std::string udid = dev->udid();
      b->reboot = [d, udid] {
        d->detach(udid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        d->attach(udid);
      };
    }
  }
  std::printf("ready %s\n", (*daemon)->address().c_str());
  std::fflush(stdout);

  // Commands; the end of standard input leaves the simulator running until a signal.
  std::thread([&daemon, &sims] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::stringstream ss(line);
      std::string cmd, udid;
      ss >> cmd >> udid;
      bool okay = true;
      if (cmd == "backup") {
        std::string sw;
        ss >> sw;
        auto b = fakes::simBackupState(udid);
        if (b && sw == "wipe") {
          // The phone loses its files; a restore brings them back.
          std::lock_guard l(b->mu);
          auto emptied = std::make_shared<sampletree::Phone>(*b->phone);
          emptied->files.clear();
          b->phone = emptied;
        } else if (b && !fakes::applyBackupSwitch(*b, sw)) {
          std::printf("error unknown backup switch %s\n", sw.c_str());
          std::fflush(stdout);
          continue;
        }
        okay = b != nullptr;
      } else if (cmd == "state") {
        const SimDevice* found = nullptr;
        for (const auto& d : sims)
          if (d.device->udid() == udid) found = &d;
        if (found) {
          std::printf("state %s\n", deviceState(*found).dump().c_str());
          std::fflush(stdout);
          continue;
        }
        okay = false;
      } else if (cmd == "attach") okay = (*daemon)->attach(udid);
      else if (cmd == "detach") okay = (*daemon)->detach(udid);
      else if (cmd == "list") {
        for (const auto& u : (*daemon)->udids()) std::printf("%s\n", u.c_str());
      } else if (cmd == "quit") {
        ::kill(::getpid(), SIGTERM);
        return;
      } else if (!cmd.empty()) {
        std::printf("error unknown command %s\n", cmd.c_str());
        std::fflush(stdout);
        continue;
      }
      std::printf(okay ? "ok\n" : "error unknown device %s\n", udid.c_str());
      std::fflush(stdout);
    }
  }).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      for (const auto& d : devices) sig == SIGUSR1 ? (*daemon)->detach(d->udid()) : (*daemon)->attach(d->udid());
      continue;
    }
    break;
  }
  (*daemon)->stop();
  for (auto& d : devices) d->stop();
  std::fflush(stdout);
  // The command thread may still sit in a read of standard input.
  std::_Exit(0);
}
