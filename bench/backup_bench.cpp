// Backup speed: a full backup of the sample phone scaled to 2 GiB (at least 1 GiB), through the
// multiplexer daemon, lockdown and the simulated backup service into files on disk, against a bare
// copy of the same file bytes over a Unix socket pair into files on the same volume, in the same run.
//
//   bench_backup [--bytes N] [--rounds N] [--dir FOLDER]
// prints each round's two times and throughputs, then the median ratio (backup / bare copy, higher
// is better; the goal is at least 0.8). The machine's other work makes single rounds noisy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backup/client.h"
#include "base/bytes.h"
#include "base/stream.h"
#include "bench_check.h"
#include "device/manager.h"
#include "fakes/afc/sim_services.h"
#include "fakes/backup/sim_backup.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/services/sim_services.h"
#include "tests/fakes/sampletree/phone.h"
#include "tests/fakes/sampletree/record.h"

namespace {

using namespace tovrax;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

using bench::die;
using bench::must;

// The bare copy: each file's name and bytes on a socket, written into <out>/<xx>/<file id> by the
// reading end, as the backup lays them out.
void bareCopy(const sampletree::Phone& phone, const fs::path& out) {
  auto pair = must(socketPair(), "socket pair");
  std::thread writer([&] {
    Stream& s = *pair.first;
    for (const auto& f : phone.files) {
      if (f.kind != sampletree::FileKind::File) continue;
      std::string id = sampletree::fileIDOf(f.domain, f.relativePath);
      uint8_t hdr[8];
      uint32_t n = uint32_t(id.size()), len = uint32_t(f.data.size());
      for (int i = 0; i < 4; ++i) {
        hdr[i] = uint8_t(n >> (24 - 8 * i));
        hdr[4 + i] = uint8_t(len >> (24 - 8 * i));
      }
      must(s.write(ByteView(hdr, 8)), "bare write");
      must(s.write(asBytes(id)), "bare write");
      for (size_t off = 0; off < f.data.size(); off += 1 << 20)
        must(s.write(ByteView(f.data).subspan(off, std::min<size_t>(1 << 20, f.data.size() - off))), "bare write");
    }
    (void)s.close();
  });
  Stream& in = *pair.second;
  Bytes buf(1 << 20);
  for (;;) {
    uint8_t hdr[8];
    auto st = readFull(in, hdr);
    if (!st) break;
    uint32_t n = Cursor(ByteView(hdr, 4)).be32(), len = Cursor(ByteView(hdr + 4, 4)).be32();
    std::string id = toString(must(readExactly(in, n), "bare name"));
    fs::create_directories(out / id.substr(0, 2));
    int fd = ::open((out / id.substr(0, 2) / id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open");
    while (len > 0) {
      size_t got = must(in.read(std::span<uint8_t>(buf.data(), std::min<size_t>(len, buf.size()))), "bare read");
      if (got == 0) die("bare copy ended early");
      if (::write(fd, buf.data(), got) != ssize_t(got)) die("write");
      len -= uint32_t(got);
    }
    ::close(fd);
  }
  writer.join();
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 2ULL << 30;
  int rounds = 5;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") bytes = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else die("usage: bench_backup [--bytes N] [--rounds N] [--dir FOLDER]");
  }
  std::string work = dir + "/bench-backup-XXXXXX";
  if (!::mkdtemp(work.data())) die("mkdtemp");
  fs::path root = work;

  sampletree::Options opts;
  opts.scaleBytes = bytes;
  sampletree::Phone phone = sampletree::buildPhone(opts);
  uint64_t total = 0;
  for (const auto& f : phone.files) total += f.data.size();
  std::printf("phone: %zu items, %.1f MiB\n", phone.files.size(), double(total) / (1 << 20));

  auto daemon = must(fakes::FakeUsbmuxd::start((root / "usbmuxd").string()), "start daemon");
  auto device = std::make_shared<fakes::FakeDevice>();
  auto files = fakes::addFileServices(*device);
  auto apps = fakes::addDeviceServices(*device);
  // The service holds the phone; the bare copy reads the same one.
  auto state = fakes::addBackupService(*device, files.media, apps, std::move(phone));
  std::shared_ptr<const sampletree::Phone> held = state->phone;
  daemon->addDevice(device);
  DeviceManager manager(daemon->address());
  DeviceHandle handle = must(manager.GetWithConnection(Context(), device->udid(), ""), "device");

  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    fs::path backupDir = root / ("backup-" + std::to_string(r));
    fs::path bareDir = root / ("bare-" + std::to_string(r));
    fs::create_directories(backupDir);
    fs::create_directories(bareDir);

    // Pairs alternate their order, so that neither side always runs on the other's leftovers.
    double tb = 0, tc = 0, setup = 0;
    // Each copy starts with no dirty pages of the other waiting to be written back, and the other's
    // files already gone, so neither pays for reclaiming the other's page cache.
    auto runBackup = [&] {
      ::sync();
      auto t0 = Steady::now();
      Steady::time_point firstProgress{};
      auto client = must(backup::dialBackupClient(Context::background(), handle, backupDir.string()), "dial");
      must(client->Backup(true,
                          [&](double) {
                            if (firstProgress == Steady::time_point{}) firstProgress = Steady::now();
                          }),
           "backup");
      (void)client->Close();
      tb = seconds(Steady::now() - t0);
      setup = seconds(firstProgress - t0);
      std::error_code ec;
      fs::remove_all(backupDir, ec);
    };
    auto runBare = [&] {
      ::sync();
      auto t0 = Steady::now();
      bareCopy(*held, bareDir);
      tc = seconds(Steady::now() - t0);
      std::error_code ec;
      fs::remove_all(bareDir, ec);
    };
    if (r % 2) {
      runBackup();
      runBare();
    } else {
      runBare();
      runBackup();
    }

    double mb = double(total) / (1 << 20);
    std::printf("round %d: backup %.2f s (%.0f MiB/s; %.2f s before the first file), bare copy %.2f s (%.0f MiB/s), "
                "ratio %.2f\n",
                r, tb, mb / tb, setup, tc, mb / tc, tc / tb);
    std::fflush(stdout);
    ratios.push_back(tc / tb);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio (backup throughput / bare copy throughput), median of %d rounds: %.2f (goal >= 0.8)\n", rounds,
              ratios[ratios.size() / 2]);
  device->stop();
  daemon->stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
