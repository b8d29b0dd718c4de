// The installation id: a stable opaque id of this computer's installation, kept in the
// configuration state file.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/remote_state.h"

namespace tovrax::app {

inline constexpr std::string_view kInstallationIdPrefix = "tovrax-installation-v1:";
inline constexpr std::string_view kOldIdFileName = "device_id";
inline constexpr const char* kMachineIdPath = "/etc/machine-id";

using IdSource = std::function<std::string()>;

// A stored id unchanged; else SHA-256(prefix + source) cut to 32 hex digits from the first
// source that answers; else 16 random bytes; empty when even the random source fails.
std::string computeInstallationID(const std::string& stored, const IdSource& uuid, const IdSource& mac,
                                  const IdSource& random = nullptr);

// The computer's own id (on Linux the systemd machine id); empty when there is none.
std::string platformUUID(const char* machineIdPath = kMachineIdPath);
// The first non-loopback interface's hardware address as "aa:bb:..", empty when none has one.
std::string primaryMacAddress();
// The file's text without surrounding blanks and line breaks; empty when unreadable.
std::string readIDFile(const std::string& path);

class InstallationIdStore {
 public:
  InstallationIdStore(StateFiles& files, IdSource uuid, IdSource mac, IdSource random = nullptr)
      : files_(files), uuid_(std::move(uuid)), mac_(std::move(mac)), random_(std::move(random)) {}
  // Computed once; concurrent first callers wait for it.
  std::string get();
  std::pair<std::string, bool> loadStored();
  void save(const std::string& id);

 private:
  StateFiles& files_;
  IdSource uuid_, mac_, random_;
  std::once_flag once_;
  std::string id_;
};

std::string InstallationID();

}  // namespace tovrax::app
