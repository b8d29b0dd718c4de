#include "backup/decrypt.h"
#include "backup/leftovers.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "backup/backup_protocol.h"
#include "backup/contents_protocol.h"
#include "backup/record_paths.h"
#include "backup/service.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/log.h"
#include "db/sqlite.h"
#include "plist/archive_protocol.h"
#include "plist/plist.h"

namespace tovrax::backup {
namespace fs = std::filesystem;
namespace ap = plist::archive_protocol;

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kChunk = size_t{1} << 20;
constexpr size_t kManifestPlistCap = size_t{64} << 20;
// The temporary copy's name in the program's temporary folder.
constexpr std::string_view kTempManifestPattern = "manifest-XXXXXX";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* cbcFor(size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// A CBC decryptor without padding from the given IV (zero when none).
CipherCtx cbcDecryptor(ByteView key, const uint8_t* iv = nullptr) {
  const EVP_CIPHER* cipher = cbcFor(key.size());
  if (!cipher) return nullptr;
  static const uint8_t kZero[kBlock] = {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv : kZero) != 1) return nullptr;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

bool decryptInto(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
  int len = 0;
  return EVP_DecryptUpdate(ctx, out, &len, in, int(n)) == 1 && size_t(len) == n;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status preadAll(int fd, uint8_t* buf, size_t n, off_t off, const fs::path& p) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError("read " + p.string(), errno));
    if (r == 0) return fail("read " + p.string() + ": the file ended early");
    got += size_t(r);
  }
  return ok();
}

// Decrypts length bytes of in (from offset 0) and hands the first keep bytes of plaintext to sink.
// One buffer per thread, decrypted in place: a record holds thousands of files.
template <class Sink>
Status streamDecrypt(int in, const fs::path& src, uint64_t length, uint64_t keep, EVP_CIPHER_CTX* ctx, Sink sink) {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  uint8_t* buf = buffer.get();
  uint64_t off = 0, written = 0;
  while (off < length && written < keep) {
    size_t n = size_t(std::min<uint64_t>(kChunk, length - off));
    TRY(preadAll(in, buf, n, off_t(off), src));
    if (!decryptInto(ctx, buf, n, buf)) return fail("decrypt " + src.string());
    size_t use = size_t(std::min<uint64_t>(n, keep - written));
    TRY(sink(buf, use));
    off += n;
    written += use;
  }
  return ok();
}

}  // namespace

std::optional<Bytes> aesCBCDecrypt(ByteView key, ByteView data) {
  if (data.empty() || data.size() % kBlock != 0) return std::nullopt;
  CipherCtx ctx = cbcDecryptor(key);
  if (!ctx) return std::nullopt;
  Bytes out(data.size());
  if (!decryptInto(ctx.get(), data.data(), data.size(), out.data())) return std::nullopt;
  return out;
}

std::optional<FileRecord> parseFileRecord(ByteView blob) {
  auto tree = plist::DecodePlistTree(blob);
  if (!tree || !*tree || !(*tree)->isDict()) return std::nullopt;
  plist::ValuePtr objects = (*tree)->get(ap::kObjectsKey);
  plist::ValuePtr top = (*tree)->get(ap::kTopKey);
  if (!objects || !objects->isArray() || !top || !top->isDict()) return std::nullopt;
  auto deref = [&](const plist::ValuePtr& ref) -> plist::ValuePtr {
    if (!ref || !ref->isUid() || ref->bits() >= objects->size()) return nullptr;
    return objects->at(ref->bits());
  };
  plist::ValuePtr root = deref(top->get(ap::kRootKey));
  if (!root || !root->isDict()) return std::nullopt;
  plist::ValuePtr keyObject = deref(root->get(proto::kArchiveEncryptionKey));
  if (!keyObject || !keyObject->isDict()) return std::nullopt;
  plist::ValuePtr data = keyObject->get(ap::kDataKey);
  if (!data || !data->isData() || data->bytes().size() < 28) return std::nullopt;
  auto intOf = [&](std::string_view key) -> uint64_t {
    plist::ValuePtr v = root->get(key);
    return v && v->isInteger() ? v->bits() : 0;
  };
  FileRecord rec;
  rec.protectionClass = uint32_t(intOf(proto::kArchiveProtectionClass));
  rec.size = intOf(proto::kArchiveSize);
  rec.wrappedKey.assign(data->bytes().begin() + 4, data->bytes().end());
  return rec;
}

TempManifest& TempManifest::operator=(TempManifest&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempManifest::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

Result<TempManifest> openDecryptedManifestDB(std::string_view recordPath, const BackupKeybag& keybag) {
  auto bytes = readFile(manifestPlistPath(recordPath), kManifestPlistCap);
  if (!bytes) return fail(wrap("read the record's manifest list", std::move(bytes).error()));
  auto tree = plist::DecodePlistTree(*bytes);
  if (!tree) return fail(wrap("decode the record's manifest list", std::move(tree).error()));
  if (!*tree || !(*tree)->isDict()) return fail("decode the record's manifest list: not a dictionary");
  plist::ValuePtr v = (*tree)->get(proto::kManifestKey);
  if (!v || !v->isData() || v->bytes().size() < 28) return fail(errManifestKeyMissing);
  ByteView mk = v->bytes();
  uint32_t cls = uint32_t(mk[0]) | (uint32_t(mk[1]) << 8) | (uint32_t(mk[2]) << 16) | (uint32_t(mk[3]) << 24);
  const Bytes* classKey = keybag.classKey(cls);
  std::optional<Bytes> key = classKey ? aesKeyUnwrap(*classKey, mk.subspan(4)) : std::nullopt;
  if (!key) return fail(errManifestKeyWrong);
  struct KeyWipe {
    Bytes& k;
    ~KeyWipe() { wipe(k); }
  } keyWipe{*key};

  fs::path src = manifestDBPath(recordPath);
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(sysError("open " + src.string(), errno));
  struct stat s {};
  if (::fstat(in.fd, &s) != 0) return fail(sysError("stat " + src.string(), errno));
  uint64_t length = uint64_t(s.st_size);
  if (length == 0 || length % kBlock != 0) return fail(errManifestKeyWrong);
  CipherCtx ctx = cbcDecryptor(*key);
  if (!ctx) return fail(errManifestKeyWrong);
  // The first block alone tells whether the key fits (the IV is zero).
  {
    uint8_t first[kBlock], plain[kBlock];
    TRY(preadAll(in.fd, first, kBlock, 0, src));
    CipherCtx probe = cbcDecryptor(*key);
    if (!probe || !decryptInto(probe.get(), first, kBlock, plain) || asText(ByteView(plain, kBlock)) != rc::kSQLiteSignature)
      return fail(errManifestKeyWrong);
  }

  // In this run's scratch folder, whose owner file lets a later start remove it after a crash.
  fs::path dir = TRY(scratchFolder());
  std::string name = (dir / std::string(kTempManifestPattern)).string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(sysError("create a temporary manifest copy in " + dir.string(), errno));
  TempManifest temp{fs::path(name)};
  Fd out{fd};
  ::fchmod(out.fd, 0600);
  TRY(streamDecrypt(in.fd, src, length, length, ctx.get(),
                    [&](const uint8_t* p, size_t n) { return writeAllFd(out.fd, ByteView(p, n), temp.path()); }));
  int fdc = std::exchange(out.fd, -1);
  if (::close(fdc) != 0) return fail(sysError("close " + temp.path().string(), errno));
  return temp;
}

Result<bool> decryptStoredFile(const fs::path& src, ByteView key, uint64_t size, const fs::path& dst) {
  if (!cbcFor(key.size())) return false;
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    if (errno == ENOENT) return false;
    return fail(sysError("open " + src.string(), errno));
  }
  struct stat s {};
  if (::fstat(in.fd, &s) != 0) return fail(sysError("stat " + src.string(), errno));
  if (!S_ISREG(s.st_mode)) return false;
  uint64_t length = uint64_t(s.st_size);
  if (length == 0 || length % kBlock != 0) return false;

  // The last block, decrypted with the block before it as its IV, holds the padding.
  uint8_t tail[2 * kBlock], last[kBlock];
  size_t tailLen = length >= 2 * kBlock ? 2 * kBlock : kBlock;
  TRY(preadAll(in.fd, tail, tailLen, off_t(length - tailLen), src));
  CipherCtx lastCtx = cbcDecryptor(key, tailLen == 2 * kBlock ? tail : nullptr);
  if (!lastCtx || !decryptInto(lastCtx.get(), tail + tailLen - kBlock, kBlock, last)) return false;
  uint64_t keep = length;
  uint8_t p = last[kBlock - 1];
  bool padded = p >= 1 && p <= kBlock;
  for (size_t i = 0; padded && i < p; ++i) padded = last[kBlock - 1 - i] == p;
  OPENSSL_cleanse(last, sizeof last);
  if (padded) keep = length - p;
  else if (size > 0 && size <= length) keep = size;

  CipherCtx ctx = cbcDecryptor(key);
  if (!ctx) return false;
  TRY(ensureDir(dst.parent_path(), 0700));
  auto file = TRY(AtomicFile::create(dst, 0600, AtomicFile::Sync::RenameOnly));
  TRY(streamDecrypt(in.fd, src, length, keep, ctx.get(), [&](const uint8_t* b, size_t n) {
    return file.write(ByteView(b, n));
  }));
  TRY(file.commit());
  return true;
}

Result<bool> decryptRecordFile(std::string_view recordPath, const BackupKeybag& keybag, std::string_view fileID,
                               ByteView encryptionRecord, const fs::path& dst) {
  auto src = recordFilePath(recordPath, fileID);
  if (!src) return false;
  auto rec = parseFileRecord(encryptionRecord);
  if (!rec) return false;
  const Bytes* classKey = keybag.classKey(rec->protectionClass);
  if (!classKey) return false;
  auto key = aesKeyUnwrap(*classKey, rec->wrappedKey);
  if (!key) return false;
  auto r = decryptStoredFile(*src, *key, rec->size, dst);
  wipe(*key);
  return r;
}

Status decryptBackupFiles(const Context& ctx, std::string_view recordPath, const fs::path& tree,
                          const BackupKeybag& keybag, const ProgressFn& progress) {
  auto temp = TRY(openDecryptedManifestDB(recordPath, keybag));
  auto db = TRY(db::openSQLiteReadOnly(temp.path()));
  int64_t total = 0;
  if (auto count = db.prepare(rc::kQueryFileCount)) {
    if (auto row = count->step(); row && *row) total = count->int64(0);
  }
  auto rows = TRY(db.prepare(rc::kQueryEncryptedFiles));
  TRY(rows.bind(1, svc::kAppDomainPrefix));
  TRY(rows.bind(2, svc::kAppGroupDomainPrefix));
  PlacedPaths placed;
  for (int64_t i = 0;; ++i) {
    if (ctx.done()) return fail(operationSuperseded);
    if (progress && total > 0) progress(double(i) / double(total) * 100.0);
    auto more = rows.step();
    if (!more) return fail(wrap("read the manifest's files", std::move(more).error()));
    if (!*more) break;
    std::string fileID = rows.text(0), domain = rows.text(1), rel = rows.text(2);
    if (fileID.size() < 2 || domainAppID(domain).empty()) continue;
    auto dst = appFileTreePath(tree, domain, rel);
    if (!dst) {
      log::warn("encrypted record: file left out", {{"error", dst.error().text()}});
      continue;
    }
    if (placed.count(dst->string())) continue;
    Bytes record = rows.blob(3);
    if (TRY(decryptRecordFile(recordPath, keybag, fileID, record, *dst))) placed.insert(dst->string());
  }
  removeEmptyDirs(tree / std::string(svc::kAppsFolder));
  if (progress) progress(100.0);
  return ok();
}

}  // namespace tovrax::backup
