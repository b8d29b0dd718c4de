/*
 * Builds signed configuration envelopes and small application bundles for tests. A signing key
 * keeps raw key bytes and rebuilds an OpenSSL key for each operation. The chain has its root sign
 * a record holding the intermediate public key, and the intermediate sign the payload, then packs
 * both into base64 JSON. The bundle tree writes an installed application to disk, and its static
 * helpers produce ZIP bytes by way of a temporary file.
 */
#include "fakes/remote/remote_fakes.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/signed_payload.h"

namespace tovrax::fakes {
namespace fs = std::filesystem;
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

SigningKey::SigningKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  publicRaw.resize(32);
  privateRaw.resize(32);
  // n passes the buffer's capacity in and comes back as the length written, so it is set again
  // before the second call.
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, publicRaw.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_private_key(k, privateRaw.data(), &n);
  EVP_PKEY_free(k);
}

Bytes SigningKey::sign(ByteView msg) const {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateRaw.data(), privateRaw.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named, and the message has to go through the
  // one-shot EVP_DigestSign call instead of piecewise updates.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
  Bytes sig(64);
  size_t n = sig.size();
  EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return sig;
}

std::string SigningKey::publicPem() const {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicRaw.data(), publicRaw.size());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own memory, so the text must be copied before BIO_free.
  std::string out(p, size_t(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

std::string SigningChain::rootKeyId() const { return app::keyFingerprint(root.publicRaw); }

std::string SigningChain::envelope(const std::string& payloadJson, const Options& o) const {
  using nlohmann::ordered_json;
  Bytes ipub = intermediate.publicRaw;
  // Resizing comes before the root signs, so a record with a wrong key length still carries a
  // valid signature and exercises the length check alone. With 31 the last key byte is cut off.
  ipub.resize(o.ipubLength);
  ordered_json rec = {{"ipub", app::encodeBase64(ipub)}, {"ikid", "test-intermediate"}, {"iexp", o.iexp}};
  std::string ic = rec.dump();
  // These exact bytes are both signed and sent as "ic", so a verifier can check them without
  // serializing the record again.
  Bytes icBytes(ic.begin(), ic.end());
  Bytes isSig = root.sign(icBytes);
  Bytes p(payloadJson.begin(), payloadJson.end());
  Bytes sig = intermediate.sign(p);
  // Both flips come after signing, so the signatures no longer match. A payload starting with "{"
  // (0x7B) then starts with "[" (0x5B). The payload must not be empty when this option is set.
  if (o.flipPayloadByte) p[0] ^= 0x20;
  if (o.flipIntermediateByte) icBytes[icBytes.size() / 2] ^= 0x01;
  ordered_json env = {{"p", app::encodeBase64(p)},        {"s", app::encodeBase64(sig)},
                      {"k", o.keyId.value_or(rootKeyId())}, {"f", o.format},
                      {"ic", app::encodeBase64(icBytes)}, {"is", app::encodeBase64(isSig)}};
  std::string text = env.dump();
  // The whole JSON text is encoded once more, so the payload inside it is base64 twice over.
  return app::encodeBase64(Bytes(text.begin(), text.end()));
}

FakeBundleTree::FakeBundleTree(const std::string& root) : root_(root) {
  // Creating the MacOS folder also creates Contents, which the version file needs because ofstream
  // makes no folders.
  fs::create_directories(fs::path(executable()).parent_path());
  std::ofstream(executable()) << "#!/bin/sh\n";
  std::ofstream(fs::path(bundle()) / "Contents" / "version") << "old";
}

std::string FakeBundleTree::bundle() const { return (fs::path(root_) / "Apps" / "Tovrax.app").string(); }
std::string FakeBundleTree::executable() const {
  return (fs::path(bundle()) / "Contents" / "MacOS" / "tovrax").string();
}
std::string FakeBundleTree::installedVersion() const { return readAll((fs::path(bundle()) / "Contents" / "version").string()); }

std::string FakeBundleTree::makeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                                    const std::vector<std::pair<std::string, std::string>>& links) {
  std::string tmpl = (fs::temp_directory_path() / "tovrax-zip-XXXXXX").string();
  // mkstemp replaces the X characters in place, so tmpl holds the real path afterwards. The file
  // already exists by then, and ZIP_TRUNCATE makes libzip start from an empty archive.
  int fd = ::mkstemp(tmpl.data());
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(tmpl.c_str(), ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads sources as late as zip_close, so each entry gets its own heap copy, which the
    // final argument 1 tells libzip to free. The extra byte keeps the allocation non-zero for
    // empty content.
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  for (const auto& [name, target] : links) {
    void* copy = std::malloc(target.size() + 1);
    std::memcpy(copy, target.data(), target.size());
    zip_source_t* src = zip_source_buffer(z, copy, target.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // A symbolic link is stored as a file whose content is the target. Its Unix mode, octal
    // 0120777 (link type plus permissions 0777), goes in the upper 16 bits of the attributes,
    // giving 0xA1FF0000.
    zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(0120777) << 16);
  }
  // The archive is written out here, so reading the file back must wait until after this call.
  zip_close(z);
  std::string bytes = readAll(tmpl);
  ::unlink(tmpl.c_str());
  return bytes;
}

std::string FakeBundleTree::newBundleZip(const std::string& version) {
  return makeZip({{"Tovrax.app/", ""},
                  {"Tovrax.app/Contents/MacOS/tovrax", "#!/bin/sh\n"},
                  {"Tovrax.app/Contents/version", version}});
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first: byte 0xAF adds "a" then "f", for 64 lowercase characters in all.
  for (unsigned char c : d) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

}  // namespace tovrax::fakes
