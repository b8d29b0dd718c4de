// Decryption speed: an encrypted record of the sample phone scaled to 1 GiB, made by the simulated
// device's backup (low key-derivation counts), decrypted file by file as extraction does it (the
// manifest copy, each row's key unwrapped, the last block first, chunked reads, a temporary name
// renamed into place), against OpenSSL's AES-CBC over the same stored files with the same 1 MiB
// reads and plain writes, keys unwrapped beforehand, in the same run. The password derivation is
// timed apart.
//
//   bench_backup_decrypt [--bytes N] [--rounds N] [--dir FOLDER]
// prints each round's two times, then the median ratio (baseline time / ours, higher is better;
// the goal is at least 0.7).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "backup/client.h"
#include "backup/contents_protocol.h"
#include "backup/decrypt.h"
#include "backup/keybag.h"
#include "backup/record_paths.h"
#include "bench_check.h"
#include "db/sqlite.h"
#include "device/manager.h"
#include "fakes/afc/sim_services.h"
#include "fakes/backup/sim_backup.h"
#include "fakes/device/fake_usbmuxd.h"
#include "fakes/services/sim_services.h"
#include "tests/fakes/sampletree/phone.h"

namespace {

using namespace tovrax;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::die;
using bench::must;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

struct Row {
  std::string id;
  Bytes record;
};

std::vector<Row> rowsOf(const fs::path& manifestCopy) {
  auto db = must(db::openSQLiteReadOnly(manifestCopy), "open manifest copy");
  auto q = must(db.prepare("SELECT fileID, file FROM Files WHERE flags = 1"), "query");
  std::vector<Row> rows;
  while (must(q.step(), "step")) rows.push_back({q.text(0), q.blob(1)});
  return rows;
}

// Ours: what extraction does for every stored file of the record.
void ours(const fs::path& record, const backup::BackupKeybag& kb, const fs::path& out) {
  auto temp = must(backup::openDecryptedManifestDB(record.string(), kb), "manifest");
  for (const auto& r : rowsOf(temp.path()))
    if (!must(backup::decryptRecordFile(record.string(), kb, r.id, r.record, out / r.id.substr(0, 2) / r.id), "file"))
      die("a file did not decrypt: " + r.id);
}

// The baseline: the same files through EVP AES-256-CBC, keys known, 1 MiB reads, plain writes.
void baseline(const fs::path& record, const std::vector<std::pair<std::string, Bytes>>& keys, const fs::path& out) {
  Bytes in(1 << 20), plain(in.size() + 16);
  static const uint8_t iv[16] = {};
  for (const auto& [id, key] : keys) {
    fs::create_directories(out / id.substr(0, 2));
    int src = ::open((record / id.substr(0, 2) / id).c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open((out / id.substr(0, 2) / id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (src < 0 || dst < 0) die("open");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (;;) {
      ssize_t n = ::read(src, in.data(), in.size());
      if (n < 0) die("read");
      if (n == 0) break;
      int len = 0;
      EVP_DecryptUpdate(ctx, plain.data(), &len, in.data(), int(n));
      if (::write(dst, plain.data(), size_t(len)) != len) die("write");
    }
    EVP_CIPHER_CTX_free(ctx);
    ::close(src);
    ::close(dst);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ULL << 30;
  int rounds = 3;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") bytes = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else die("usage: bench_backup_decrypt [--bytes N] [--rounds N] [--dir FOLDER]");
  }
  std::string work = dir + "/bench-decrypt-XXXXXX";
  if (!::mkdtemp(work.data())) die("mkdtemp");
  fs::path root = work;
  app::settings().set(app::kDataDirKey, (root / "data").string());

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
  auto state = fakes::addBackupService(*device, files.media, apps, std::move(phone));
  state->password = "bench password";
  daemon->addDevice(device);
  DeviceManager manager(daemon->address());
  DeviceHandle handle = must(manager.GetWithConnection(Context(), device->udid(), ""), "device");
  {
    auto client = must(backup::dialBackupClient(Context::background(), handle, (root / "backup").string()), "dial");
    must(client->Backup(true, nullptr), "backup");
    (void)client->Close();
  }
  device->stop();
  daemon->stop();
  fs::path record = root / "backup" / device->udid();

  auto t0 = Steady::now();
  auto kb = backup::unlockBackupKeybag(record.string(), "bench password");
  double derive = seconds(Steady::now() - t0);
  if (!kb) die("the keybag does not open");
  std::printf("key derivation (%u + %u rounds): %.3f s, timed apart\n", state->dpIterations, state->iterations, derive);

  // The baseline's keys, unwrapped before it is timed.
  std::vector<std::pair<std::string, Bytes>> keys;
  {
    auto temp = must(backup::openDecryptedManifestDB(record.string(), *kb), "manifest");
    for (const auto& r : rowsOf(temp.path())) {
      auto fr = backup::parseFileRecord(r.record);
      if (!fr || !kb->classKey(fr->protectionClass)) die("row without a key");
      auto key = backup::aesKeyUnwrap(*kb->classKey(fr->protectionClass), fr->wrappedKey);
      if (!key) die("key does not unwrap");
      keys.emplace_back(r.id, std::move(*key));
    }
  }

  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    fs::path a = root / ("ours-" + std::to_string(r)), b = root / ("base-" + std::to_string(r));
    double to = 0, tb = 0;
    auto runOurs = [&] {
      ::sync();
      auto s = Steady::now();
      ours(record, *kb, a);
      to = seconds(Steady::now() - s);
      fs::remove_all(a);
    };
    auto runBase = [&] {
      ::sync();
      auto s = Steady::now();
      baseline(record, keys, b);
      tb = seconds(Steady::now() - s);
      fs::remove_all(b);
    };
    if (r % 2) runOurs(), runBase();
    else runBase(), runOurs();
    double mb = double(total) / (1 << 20);
    std::printf("round %d: ours %.2f s (%.0f MiB/s), OpenSSL AES-CBC %.2f s (%.0f MiB/s), ratio %.2f\n", r, to, mb / to,
                tb, mb / tb, tb / to);
    std::fflush(stdout);
    ratios.push_back(tb / to);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio (baseline time / ours), median of %d rounds: %.2f (goal >= 0.7)\n", rounds, ratios[ratios.size() / 2]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
