// Pair records: the certificates, keys and identifiers that let this host open lockdown sessions
// with a device, and the folder of per-device record files.
//
// The default folder is, in order: the folder named by TOVRAX_PAIR_RECORD_DIR when set and not empty;
// the system folder /var/lib/lockdown when it is a folder this process can write to; otherwise
// ~/.config/tovrax/lockdown. Record files are binary property lists "<UDID>.plist" (0600) in a folder
// created 0700; their contents never reach a log or an error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "plist/value.h"

namespace tovrax {

inline const Sentinel errPairRecordNotFound{"pair record not found"};

inline constexpr const char* kPairRecordDirEnv = "TOVRAX_PAIR_RECORD_DIR";
inline constexpr const char* kSystemPairRecordDir = "/var/lib/lockdown";
// Next to "<UDID>.plist": an opaque companion blob kept byte for byte.
inline constexpr const char* kPairRecordCompanionSuffix = ".companion";
// The host-wide record in a system folder, not a device.
inline constexpr const char* kSystemConfigurationStem = "SystemConfiguration";

// Property-list keys of a record.
namespace pairrecord {
inline constexpr std::string_view kHostID = "HostID";
inline constexpr std::string_view kSystemBUID = "SystemBUID";
inline constexpr std::string_view kHostCertificate = "HostCertificate";
inline constexpr std::string_view kHostPrivateKey = "HostPrivateKey";
inline constexpr std::string_view kRootCertificate = "RootCertificate";
inline constexpr std::string_view kRootPrivateKey = "RootPrivateKey";
inline constexpr std::string_view kDeviceCertificate = "DeviceCertificate";
inline constexpr std::string_view kEscrowBag = "EscrowBag";
inline constexpr std::string_view kWiFiMACAddress = "WiFiMACAddress";
}  // namespace pairrecord

struct PairRecord {
  std::string HostID;
  std::string SystemBUID;
  Bytes HostCertificate;   // PEM
  Bytes HostPrivateKey;    // PEM (secret)
  Bytes RootCertificate;   // PEM
  Bytes RootPrivateKey;    // PEM (secret)
  Bytes DeviceCertificate; // PEM
  Bytes EscrowBag;         // written only when not empty (secret)
  std::string WiFiMACAddress;
  // Not part of the property list: set from the UDID the record was read under.
  std::string UDID;
  // Kept in the companion file.
  Bytes Companion;

  // The property-list dictionary (without UDID and companion data).
  plist::ValuePtr toPlist() const;
};

// Decodes a record of any property-list form and sets its UDID.
Result<PairRecord> parsePairRecord(const std::string& udid, ByteView bytes);

class PairRecordStoreAPI {
 public:
  virtual ~PairRecordStoreAPI() = default;
  virtual Status Delete(const std::string& udid) = 0;
  virtual Result<std::vector<std::string>> List() = 0;
  // errPairRecordNotFound (by identity) when the device has no record file.
  virtual Result<PairRecord> Load(const std::string& udid) = 0;
  virtual Status Save(const PairRecord& record) = 0;
};

class PairRecordStore final : public PairRecordStoreAPI {
 public:
  explicit PairRecordStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  Status Delete(const std::string& udid) override;
  Result<std::vector<std::string>> List() override;
  Result<PairRecord> Load(const std::string& udid) override;
  Status Save(const PairRecord& record) override;

 private:
  Result<std::string> recordPath(const std::string& udid, const char* suffix) const;
  std::string dir_;
};

// The default folder (see the header comment).
Result<std::string> pairRecordDir();
// Opens a store on dir (empty: pairRecordDir()), creating the folder 0700 when missing.
Result<std::shared_ptr<PairRecordStore>> openPairRecordStore(const std::string& dir);

}  // namespace tovrax
