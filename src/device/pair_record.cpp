#include "device/pair_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/files.h"
#include "device/framing.h"

namespace tovrax {

namespace fs = std::filesystem;
using plist::Value;
using plist::ValuePtr;

namespace {

// Pair records are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxRecordFile = 4 * 1024 * 1024;

Bytes dataOf(const ValuePtr& d, std::string_view key) {
  auto v = d->get(key);
  if (v && v->asData()) return *v->asData();
  // Some writers store the PEM texts as strings.
  if (v && v->isString()) return Bytes(v->str().begin(), v->str().end());
  return {};
}

}  // namespace

ValuePtr PairRecord::toPlist() const {
  std::vector<std::string> keys;
  std::vector<ValuePtr> values;
  auto add = [&](std::string_view k, ValuePtr v) {
    keys.emplace_back(k);
    values.push_back(std::move(v));
  };
  add(pairrecord::kHostID, Value::string(HostID));
  add(pairrecord::kSystemBUID, Value::string(SystemBUID));
  add(pairrecord::kHostCertificate, Value::data(HostCertificate));
  add(pairrecord::kHostPrivateKey, Value::data(HostPrivateKey));
  add(pairrecord::kRootCertificate, Value::data(RootCertificate));
  add(pairrecord::kRootPrivateKey, Value::data(RootPrivateKey));
  add(pairrecord::kDeviceCertificate, Value::data(DeviceCertificate));
  if (!EscrowBag.empty()) add(pairrecord::kEscrowBag, Value::data(EscrowBag));
  if (!WiFiMACAddress.empty()) add(pairrecord::kWiFiMACAddress, Value::string(WiFiMACAddress));
  return Value::dict(std::move(keys), std::move(values));
}

Result<PairRecord> parsePairRecord(const std::string& udid, ByteView bytes) {
  ValuePtr tree;
  // The decoder's error names the position, never the content.
  auto st = unmarshalPlist(bytes, tree);
  if (!st) return fail(wrap("parse pair record for " + udid, std::move(st).error()));
  if (!tree || !tree->isDict()) return fail("parse pair record for " + udid + ": not a dictionary");
  PairRecord r;
  r.HostID = tree->getString(pairrecord::kHostID);
  r.SystemBUID = tree->getString(pairrecord::kSystemBUID);
  r.HostCertificate = dataOf(tree, pairrecord::kHostCertificate);
  r.HostPrivateKey = dataOf(tree, pairrecord::kHostPrivateKey);
  r.RootCertificate = dataOf(tree, pairrecord::kRootCertificate);
  r.RootPrivateKey = dataOf(tree, pairrecord::kRootPrivateKey);
  r.DeviceCertificate = dataOf(tree, pairrecord::kDeviceCertificate);
  r.EscrowBag = dataOf(tree, pairrecord::kEscrowBag);
  r.WiFiMACAddress = tree->getString(pairrecord::kWiFiMACAddress);
  r.UDID = udid;
  return r;
}

Result<std::string> PairRecordStore::recordPath(const std::string& udid, const char* suffix) const {
  // A UDID comes from a device or the daemon: it names one file in the folder, nothing else.
  if (udid.empty() || udid.find('/') != std::string::npos || udid == "." || udid == "..")
    return fail(Error("pair record: invalid UDID \"" + udid + "\"", errUnsafePath));
  auto p = containedPath(dir_, udid + suffix);
  if (!p) return fail(wrap("pair record for " + udid, std::move(p).error()));
  return p->string();
}

Result<PairRecord> PairRecordStore::Load(const std::string& udid) {
  std::string path = TRY(recordPath(udid, ".plist"));
  auto bytes = readFile(path, kMaxRecordFile);
  if (!bytes) {
    if (errnoOf(bytes.error()) == ENOENT || errnoOf(bytes.error()) == ENOTDIR) return fail(errPairRecordNotFound);
    return fail(wrap("read pair record for " + udid, std::move(bytes).error()));
  }
  PairRecord r = TRY(parsePairRecord(udid, *bytes));
  std::string cpath = TRY(recordPath(udid, kPairRecordCompanionSuffix));
  auto comp = readFile(cpath, kMaxRecordFile);
  if (comp) {
    r.Companion = std::move(*comp);
  } else if (errnoOf(comp.error()) != ENOENT) {
    return fail(wrap("read pair record companion for " + udid, std::move(comp).error()));
  }
  return r;
}

Status PairRecordStore::Save(const PairRecord& record) {
  if (record.UDID.empty()) return fail("save pair record: the record has no UDID");
  std::string path = TRY(recordPath(record.UDID, ".plist"));
  std::string cpath = TRY(recordPath(record.UDID, kPairRecordCompanionSuffix));
  Bytes body = TRY(marshalPlistTree(record.toPlist(), PlistBodyBinary));
  TRY(ensureDir(dir_, 0700));
  // Written to a temporary name, flushed and synced, then renamed: never seen half-written.
  TRY_CTX("save pair record for " + record.UDID, writeFileAtomic(path, body, 0600));
  if (!record.Companion.empty())
    TRY_CTX("save pair record companion for " + record.UDID, writeFileAtomic(cpath, record.Companion, 0600));
  return ok();
}

Status PairRecordStore::Delete(const std::string& udid) {
  for (const char* suffix : {".plist", kPairRecordCompanionSuffix}) {
    std::string path = TRY(recordPath(udid, suffix));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(wrap("delete pair record " + path, sysError("unlink", errno)));
  }
  return ok();
}

Result<std::vector<std::string>> PairRecordStore::List() {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(wrap("list pair records in " + dir_, sysError("open", ec.value())));
  }
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    constexpr std::string_view ext = ".plist";
    if (n.size() <= ext.size() || n.compare(n.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string stem = n.substr(0, n.size() - ext.size());
    if (stem == kSystemConfigurationStem) continue;
    out.push_back(stem);
  }
  return out;
}

namespace {

bool writableFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string probe = dir + "/.tovrax-probe-XXXXXX";
  if (!::mkdtemp(probe.data())) return false;
  ::rmdir(probe.c_str());
  return true;
}

}  // namespace

Result<std::string> pairRecordDir() {
  const char* env = std::getenv(kPairRecordDirEnv);
  if (env && *env) return std::string(env);
  if (writableFolder(kSystemPairRecordDir)) return std::string(kSystemPairRecordDir);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("pair record folder: $HOME is not defined");
  return (fs::path(home) / ".config" / "tovrax" / "lockdown").string();
}

Result<std::shared_ptr<PairRecordStore>> openPairRecordStore(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) d = TRY(pairRecordDir());
  auto st = ensureDir(d, 0700);
  if (!st) return fail(wrap("open pair record store " + d, std::move(st).error()));
  return std::make_shared<PairRecordStore>(d);
}

}  // namespace tovrax
