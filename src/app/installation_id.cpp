#include "app/installation_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/sha.h>

#include <cctype>

#include "app/paths.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += digits[p[i] >> 4], out += digits[p[i] & 15];
  return out;
}

std::string trimAll(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  return std::string(v.substr(b, e - b));
}

}  // namespace

std::string computeInstallationID(const std::string& stored, const IdSource& uuid, const IdSource& mac,
                                  const IdSource& random) {
  if (!stored.empty()) return stored;
  std::string s = uuid ? uuid() : "";
  if (s.empty() && mac) s = mac();
  if (!s.empty()) {
    std::string input = std::string(kInstallationIdPrefix) + s;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    return hex(d, 16);
  }
  return random ? random() : randomHex(16);
}

std::string platformUUID(const char* machineIdPath) { return readIDFile(machineIdPath); }

std::string primaryMacAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    bool allZero = true;
    for (int i = 0; i < ll->sll_halen; ++i) allZero = allZero && ll->sll_addr[i] == 0;
    if (allZero) continue;
    for (int i = 0; i < ll->sll_halen; ++i) {
      if (i) out += ':';
      out += hex(&ll->sll_addr[i], 1);
    }
    break;
  }
  freeifaddrs(list);
  return out;
}

std::string readIDFile(const std::string& path) {
  auto t = readTextFile(path, 4096);
  return t ? trimAll(*t) : "";
}

std::pair<std::string, bool> InstallationIdStore::loadStored() {
  {
    std::lock_guard lk(files_.stateFileLock());
    ConfigState s = files_.readConfigState();
    if (!s.device.empty()) return {s.device, true};
  }
  return {readIDFile(joinPath(files_.dir(), kOldIdFileName)), false};
}

void InstallationIdStore::save(const std::string& id) {
  if (!files_.updateConfigState([&](ConfigState& s) { s.device = id; })) return;
  std::error_code ec;
  std::filesystem::remove(joinPath(files_.dir(), kOldIdFileName), ec);
}

std::string InstallationIdStore::get() {
  std::call_once(once_, [this] {
    auto [stored, fromState] = loadStored();
    id_ = computeInstallationID(stored, uuid_, mac_, random_);
    if (!id_.empty() && (id_ != stored || !fromState)) save(id_);
  });
  return id_;
}

std::string InstallationID() {
  static InstallationIdStore store(stateFiles(), [] { return platformUUID(); }, primaryMacAddress);
  return store.get();
}

}  // namespace tovrax::app
