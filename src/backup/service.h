// The bound backup service: one long operation at a time (create, unpack, restore, and the
// pruning and extraction that later bind here), the device's records under the backup root, the
// encryption state and password, space and the partial-backup choices, and the installed-app name
// map the readers of extracted trees share.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/envelope.h"
#include "backup/client.h"
#include "backup/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "services/installation_proxy.h"

namespace tovrax::backup {

// A long operation lost its place: a newer one started, or the page cancelled it.
inline const Sentinel operationSuperseded{"backup_operation_superseded"};
// The device's encryption flag could not be read.
inline const Sentinel errBackupEncryptionUnknown{"backup_encryption_state_unknown"};

// The failure answer of every backup method.
app::ResultEnvelope backupErrorResponse(const Error& err);
bool classifyBackupError(const Error* err);
bool isDeviceGoneError(const Error* err);
bool isConnectionDropError(const Error* err);

// The name of the progress event the page's backup display listens to.
inline constexpr std::string_view kBackupRateEvent = "backupRate";

struct BackupSpaceInfo {
  int64_t NeedBytes = 0;
  int64_t FreeBytes = 0;
  std::string BackupPath;
  bool Enough = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("NeedBytes", &BackupSpaceInfo::NeedBytes), rec::field("FreeBytes", &BackupSpaceInfo::FreeBytes),
                      rec::field("BackupPath", &BackupSpaceInfo::BackupPath), rec::field("Enough", &BackupSpaceInfo::Enough)};
  }
};

struct PartialBackupCategoryItem {
  std::string Key, BundleID, LabelKey;
  bool EncOnly = false;
  static constexpr auto fields() {
    return std::tuple{rec::field("Key", &PartialBackupCategoryItem::Key), rec::field("BundleID", &PartialBackupCategoryItem::BundleID),
                      rec::field("LabelKey", &PartialBackupCategoryItem::LabelKey),
                      rec::field("EncOnly", &PartialBackupCategoryItem::EncOnly)};
  }
};
struct PartialBackupApp {
  std::string BundleID, Name, Container;
  static constexpr auto fields() {
    return std::tuple{rec::field("BundleID", &PartialBackupApp::BundleID), rec::field("Name", &PartialBackupApp::Name),
                      rec::field("Container", &PartialBackupApp::Container)};
  }
};
struct PartialBackupItems {
  std::vector<PartialBackupCategoryItem> Categories;
  std::vector<PartialBackupApp> Apps;
  static constexpr auto fields() {
    return std::tuple{rec::field("Categories", &PartialBackupItems::Categories), rec::field("Apps", &PartialBackupItems::Apps)};
  }
};

// Helpers of a partial backup.
std::vector<std::string> splitBackupSelection(const std::vector<BackupItem>& selection);
std::pair<std::vector<BackupItem>, bool> appContainerOf(const std::vector<BackupItem>& selection,
                                                         const std::vector<AppRecord>& records);
// The folder name of the container an extra item names, "" when none fits.
std::string containerFolderName(const AppRecord& record, const std::string& containerKey, const std::string& fragment);
std::pair<std::vector<std::string>, bool> parseAppSelection(const std::vector<BackupItem>& selection);
std::vector<BackupItem> queryRecordApps(const std::filesystem::path& recordFolder, const std::vector<BackupItem>& selection);

// Unpack and restore helpers.
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args);
std::string splitRecordPath(std::string_view recordPath);
// Makes `staging` (an operation's own folder, stagingDirFor) with its owner file and a linked copy
// of the record under <staging>/<deviceID>.
Result<std::filesystem::path> prepareStagingDir(const std::filesystem::path& recordPath, const std::string& deviceID,
                                                const std::filesystem::path& staging);
Status walkRecordTree(const std::filesystem::path& src, const std::filesystem::path& dst);
// The extracted tree's path, "" when the device produced none; an encrypted record's tree is
// private to the user.
std::string moveUnbackResult(const std::filesystem::path& staging, const std::filesystem::path& recordPath,
                             const std::string& deviceID, bool privateTree);

// The pieces of a run the tests replace.
struct BackupServiceHooks {
  Clock* clock = &systemClock();
  // Sends a page event; default: the window's context.
  std::function<void(std::string_view, const nlohmann::ordered_json&)> emit;
  // The local time a record is named after.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Whether the device is still attached after a timeout (default: three looks at the daemon).
  std::function<bool(const DeviceHandle&)> deviceStillAttached;
  // The backup root (default: the settings' backup folder).
  std::function<std::string()> backupRoot;
  // Shows a folder in the file manager (default: platform::revealInFileManager).
  std::function<Status(const std::string&)> reveal;
  // How long a new operation on a record waits for the operations it cancelled on that record to
  // end, and a backup's clean-up for its protocol worker to stop, before going on without them.
  std::chrono::milliseconds letGoWait{std::chrono::seconds(30)};
  // Called when an operation's claim on a record has to wait for an older operation (tests: the
  // two overlap).
  std::function<void(const std::filesystem::path&)> holdWaiting;
  // Called by a prune inside its manifest transaction, just before it commits (tests: a prune
  // cancelled or killed there).
  std::function<void(const std::filesystem::path&)> pruneCommitting;
  // Called just before an operation removes its staging copy, and by a backup's protocol worker
  // just before it ends, with the folder (tests: a clean-up that comes late).
  std::function<void(const std::filesystem::path&)> stagingReleasing;
  std::function<void(const std::filesystem::path&)> protocolWorkerEnding;
};

class BackupService {
 public:
  BackupService();
  explicit BackupService(BackupServiceHooks hooks);
  ~BackupService();

  // ---- bound methods ----
  app::ResultEnvelope BackupFromDevice(bool flag, const nlohmann::ordered_json& selection);
  app::ResultEnvelope CancelActiveBackup();
  app::ResultEnvelope DecryptBackupRecord(const std::string& recordPath, const std::string& password);
  app::ResultEnvelope GetBackupEncryption();
  app::ResultEnvelope GetBackupRecordSelection(const std::string& recordPath);
  app::ResultEnvelope GetBackupRecords();
  app::ResultEnvelope GetBackupSpaceInfo();
  app::ResultEnvelope ListPartialBackupItems();
  app::ResultEnvelope PreloadInstalledAppNameMap();
  app::ResultEnvelope RestoreBackupRecord(const std::string& recordPath, const std::string& password);
  app::ResultEnvelope SetBackupPassword(const std::string& oldPassword, const std::string& newPassword);
  // Pruning, extraction and what a record and its extracted tree hold (prune.cpp, extract.cpp,
  // keychain.cpp, accounts.cpp, contents.cpp).
  app::ResultEnvelope PruneBackupToApps(const std::string& recordPath, const std::vector<std::string>& keepIDs,
                                        const std::string& password);
  app::ResultEnvelope ExtractBackupApps(const std::string& recordPath, const std::string& unbackPath,
                                        const std::string& password);
  app::ResultEnvelope ValidateUnbackKeychainPassword(const std::string& path, const std::string& password);
  app::ResultEnvelope ReadUnbackKeychain(const std::string& path, const std::string& password);
  app::ResultEnvelope ReadUnbackAccounts(const std::string& path);
  app::ResultEnvelope ListBackupApps(const std::string& recordPath);
  app::ResultEnvelope GetUnbackAvailableTypes(const std::string& unbackPath);
  app::ResultEnvelope OpenUnbackDataFolder(const std::string& unbackPath, const std::string& bundleID);

  // The typed form of BackupFromDevice.
  app::ResultEnvelope backupFromDevice(bool flag, std::vector<BackupItem> selection);

  // ---- one operation at a time ----
  struct Operation {
    uint64_t id = 0;
    Context ctx;
  };
  Operation beginBackupOperation(const Context& parent);
  bool attachActiveClient(uint64_t id, std::shared_ptr<BackupClient> client);
  void detachActiveClient(uint64_t id);
  void endBackupOperation(uint64_t id);
  // An operation begun on a background context and, when the scope ends, cancelled and ended.
  struct ScopedOperation {
    explicit ScopedOperation(BackupService& s) : service(s), op(s.beginBackupOperation(Context::background())) {}
    ~ScopedOperation() {
      op.ctx.cancel();
      service.endBackupOperation(op.id);
    }
    ScopedOperation(const ScopedOperation&) = delete;
    ScopedOperation& operator=(const ScopedOperation&) = delete;
    BackupService& service;
    Operation op;
  };
  // The running operation's id, 0 when idle (tests).
  uint64_t currentOperation() const;

  // An operation's claim on one record. Starting an operation cancels the older one at once, but
  // the older may still be inside a manifest transaction or removing files of the same record: the
  // claim is made only once the older operations on that record have ended (or this operation was
  // cancelled itself), and let go when it ends. When the older ones outlast the wait bound no claim
  // is made (held() is false): the operation is refused and none of it runs beside theirs.
  class RecordHold {
   public:
    RecordHold(BackupService& s, const Operation& op, const std::filesystem::path& record);
    ~RecordHold();
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;
    bool held() const { return held_; }

   private:
    BackupService& service_;
    uint64_t operation_;
    bool held_ = false;
  };
  // An unpack's or restore's staging copy beside the record: made under the record's claim,
  // removed before the claim is let go.
  class StagingHold {
   public:
    StagingHold(BackupService& s, const Operation& op, const std::filesystem::path& record, std::filesystem::path path);
    ~StagingHold();
    StagingHold(const StagingHold&) = delete;
    StagingHold& operator=(const StagingHold&) = delete;
    const std::filesystem::path& path() const { return path_; }
    bool held() const { return record_.held(); }

   private:
    RecordHold record_;
    BackupService& service_;
    std::filesystem::path path_;
  };

  // ---- installed-app names (the readers take a copy) ----
  std::pair<std::map<std::string, std::string>, std::set<std::string>> appNames() const;
  static std::pair<std::map<std::string, std::string>, std::set<std::string>> loadInstalledAppNames();

  // (encrypted, determined).
  std::pair<bool, bool> readBackupEncryptionWithRetry(const Context& ctx);
  static std::pair<bool, bool> readBackupEncryptionOnce(const Context& ctx, const DeviceHandle& device);

  std::string backupRoot() const;

 private:
  void workerDone();
  Result<std::filesystem::path> claimRecordName(const std::filesystem::path& deviceDir, std::string* name);
  app::ResultEnvelope timeoutAnswer(std::string_view messageId, const DeviceHandle& device);
  void watchBackupMessages(const Context& ctx, const DeviceHandle& device, const std::shared_ptr<Chan<int>>& codes);
  void emit(std::string_view event, const nlohmann::ordered_json& value);
  bool waitForDeviceReturn(const DeviceHandle& device);

  BackupServiceHooks hooks_;

  mutable std::shared_mutex namesMu_;
  std::map<std::string, std::string> appNames_;
  std::set<std::string> userApps_;

  mutable std::mutex opMu_;
  uint64_t counter_ = 0;
  uint64_t current_ = 0;
  std::optional<Context> cancel_;
  std::shared_ptr<BackupClient> active_;

  // Operation id -> the record it holds (RecordHold).
  std::mutex holdsMu_;
  std::condition_variable holdsCv_;
  std::map<uint64_t, std::string> recordHolds_;

  // The background workers of a backup run; the destructor waits for them.
  std::mutex workersMu_;
  std::condition_variable workersCv_;
  int workers_ = 0;
};

}  // namespace tovrax::backup
