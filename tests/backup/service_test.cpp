// The backup service: one operation at a time, the failure classifiers, and backups, records,
// unpacking, restoring and the password against the simulated phone.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/catalogue.h"
#include "app/datadirs.h"
#include "backup/backup_protocol.h"
#include "backup/leftovers.h"
#include "backup/record_paths.h"
#include "backup/service_protocol.h"
#include "base/files.h"
#include "base/stream.h"
#include "fakes/backup/link_device.h"
#include "plist/plist.h"
#include "test_files.h"
#include "service_fixture.h"

namespace tovrax::backup {
namespace {
namespace fs = std::filesystem;
using plist::Value;

// A client over one end of a pipe; the other end sees the close.
struct PipeClient {
  std::shared_ptr<BackupClient> client;
  StreamPtr peer;
  // True at the end of the stream or on a read error; a byte that arrives counts as still open.
  bool closed() {
    uint8_t b;
    auto r = peer->read(std::span<uint8_t>(&b, 1));
    return !r || *r == 0;
  }
};
// The client owns one end through its connection, and the test keeps the other. No device answers
// on it, which is enough for tests that look at nothing but attaching and closing.
PipeClient pipeClient() {
  auto [a, b] = memoryPipe();
  auto conn = std::make_unique<DeviceLinkConn>(std::move(a), "", "");
  return {std::make_shared<BackupClient>(std::move(conn), DeviceHandle{}, Context::background()), std::move(b)};
}

TEST(BackupLifecycle, CancelWhileIdleAnswersSuccessAndChangesNothing) {
  BackupService s;
  EXPECT_EQ(s.CancelActiveBackup().status, 0);
  // Id 0 stands for "no operation".
  EXPECT_EQ(s.currentOperation(), 0u);
}

TEST(BackupLifecycle, ANewOperationCancelsTheOlderAndItsStaleCallsDoNothing) {
  BackupService s;
  auto first = s.beginBackupOperation(Context::background());
  auto c1 = pipeClient();
  ASSERT_TRUE(s.attachActiveClient(first.id, c1.client));
  // Beginning is itself the cancel: by the time the call returns, the first context is done and
  // the client attached to it is closed.
  auto second = s.beginBackupOperation(Context::background());
  EXPECT_TRUE(first.ctx.done());
  EXPECT_TRUE(c1.closed());
  EXPECT_FALSE(second.ctx.done());
  auto c2 = pipeClient();
  ASSERT_TRUE(s.attachActiveClient(second.id, c2.client));
  // The first operation's deferred calls carry a stale id.
  s.detachActiveClient(first.id);
  // Ending compares ids before it acts. Without that, the late clean-up of the first operation
  // would end the second one.
  s.endBackupOperation(first.id);
  EXPECT_EQ(s.currentOperation(), second.id);
  EXPECT_FALSE(second.ctx.done());
  auto late = pipeClient();
  // A refused client is closed as well, so a connection that was opened too late is not left open
  // on the device's side.
  EXPECT_FALSE(s.attachActiveClient(first.id, late.client));
  EXPECT_TRUE(late.closed());
  s.endBackupOperation(second.id);
  EXPECT_TRUE(c2.closed());
  EXPECT_EQ(s.currentOperation(), 0u);
}

// Covers a cancel that arrives after an operation has begun but before its connection is ready:
// there is no client to close yet, so the attach has to notice it.
TEST(BackupLifecycle, AttachAfterCancelIsRefusedAndClosesTheClient) {
  BackupService s;
  auto op = s.beginBackupOperation(Context::background());
  EXPECT_EQ(s.CancelActiveBackup().status, 0);
  EXPECT_TRUE(op.ctx.done());
  auto c = pipeClient();
  EXPECT_FALSE(s.attachActiveClient(op.id, c.client));
  EXPECT_TRUE(c.closed());
}

// The texts our own layers produce, and what each classifier makes of them.
TEST(BackupClassifiers, ErrorTextsOfOurLayers) {
  // The flags are independent. An end of stream while a device-link message is received counts
  // both as device gone and as dropped; a bare one is just dropped. ENOSPC is found in the payload
  // even when the text says "quota". Wording matters too: "dial: read: EOF" fits no class, while a
  // failure to open the backup service counts as device gone.
  struct Case {
    Error err;
    bool diskFull, deviceGone, dropped;
  } cases[] = {
      {wrap("upload files", sysError("write /b/x", ENOSPC)), true, false, false},
      {wrap("odd", Error::withPayload(std::string("quota"), SysErrno{ENOSPC})), true, false, false},
      {Error("MBErrorDomain/105: Insufficient free disk space on the host"), true, false, false},
      {wrap("receive device-link message", wrap("plist frame: read length", Error(errEOF))), false, true, true},
      {Error(errDeviceNotFound), false, true, false},
      {Error(errLockdownClosed), false, true, false},
      {wrap("lockdown: read reply", Error(errEOF)), false, true, true},
      {Error("connect to the USB multiplexer daemon: usbmux: cannot reach the USB multiplexer daemon"), false, true, false},
      {Error("usbmux: listen failed with result 3"), false, false, false},
      {wrap("connect to device port 62078", Error("connection refused")), false, true, false},
      {Error("dial: read: EOF"), false, false, false},
      {Error("dial: open service com.apple.mobilebackup2: EOF"), false, true, false},
      {Error(errEOF), false, false, true},
      {Error("send device-link message: write: broken pipe"), false, false, true},
      {Error("receive device-link message: use of closed network connection"), false, false, true},
      {Error("device-link: malformed final status"), false, false, false},
      {Error("MBErrorDomain/208: Wrong password"), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyBackupError(&c.err), c.diskFull) << c.err.text();
    EXPECT_EQ(isDeviceGoneError(&c.err), c.deviceGone) << c.err.text();
    EXPECT_EQ(isConnectionDropError(&c.err), c.dropped) << c.err.text();
  }
  // A null pointer means there is no error, so none of the classes applies.
  EXPECT_FALSE(classifyBackupError(nullptr) || isDeviceGoneError(nullptr) || isConnectionDropError(nullptr));
  // The text of this error does not mention the disk, so the message has to come from the payload.
  EXPECT_EQ(backupErrorResponse(cases[1].err).data, app::Localize("backup_disk_full"));
  EXPECT_EQ(backupErrorResponse(Error(errDeviceNotFound)).data, app::Localize("backup_device_disconnected"));
  auto other = backupErrorResponse(Error(operationSuperseded));
  // An operation pushed aside by a newer one has a message of its own but still answers as a
  // failure.
  EXPECT_EQ(other.data, app::Localize("backup_operation_superseded"));
  EXPECT_EQ(other.status, 1);
}

TEST(BackupSelectionHelpers, UploadFilterOfAPartialSelection) {
  ASSERT_TRUE(tables::initAll(""));
  // These tests have no fixture, so the category tables are loaded here.
  const std::string c36 = "0123456789abcdef0123456789abcdef0123";
  // The filter of an app is its identifier plus the last part of its container path, here the 36
  // characters of c36. With "/short/path" the identifier stays in the filter but the answer is
  // false. A category named twice adds its folders once, and an unknown category leaves an empty
  // filter and false.
  struct Case {
    std::vector<BackupItem> sel;
    std::vector<std::string> filter;
    bool ok;
  } cases[] = {
      {{{"com.a", "/var/mobile/Containers/Data/Application/" + c36}}, {"com.a", c36}, true},
      {{{"com.a", "/short/path"}}, {"com.a"}, false},
      {{{"sysdata:notes", ""}, {"sysdata:notes", ""}}, {"/var/mobile/Library/Notes",
                                                        "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes",
                                                        "/var/mobile/Containers/Data/Application/com.apple.mobilenotes"}, true},
      {{{"sysdata:nope", ""}}, {}, false},
  };
  for (const auto& c : cases) {
    auto [filter, ok] = parseAppSelection(c.sel);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(filter, c.filter);
  }
  // Known categories alone come out, without the prefix: "nope" and the app are passed over, and
  // the two spellings of notes become one entry.
  EXPECT_EQ(splitBackupSelection({{"sysdata:notes", ""}, {"sysdata:nope", ""}, {"com.a", ""}, {"sysdata: notes", ""}}),
            (std::vector<std::string>{"notes"}));
  // Three installed apps: the chosen one, an extension below its identifier, and one whose
  // identifier merely starts with the same letters.
  AppRecord app, ext, other;
  app.bundleIdentifier = "com.a";
  ext.bundleIdentifier = "com.a.widget";
  ext.containerPath = "/c";
  other.bundleIdentifier = "com.ab";
  // com.a.widget follows com.a after a dot, so it joins the selection and brings its container
  // along. com.ab does not, which leaves two entries.
  auto [grown, changed] = appContainerOf({{"com.a", ""}}, {app, ext, other});
  EXPECT_TRUE(changed);
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(grown[1].BundleId, "com.a.widget");
  EXPECT_EQ(grown[1].Container, "/c");
  // The container path ends in a slash, so the folder name has to be the last part that is not
  // empty.
  AppRecord notes;
  notes.raw = Value::dict({{svc::kGroupContainersAttribute,
                            Value::dict({{"group.com.apple.notes", "/private/var/mobile/Containers/Shared/AppGroup/" + c36 + "/"}})}});
  // The first lookup finds the group by its full identifier. The second has no such group and
  // finds it by the word "notes" instead. When neither fits, the name is empty.
  EXPECT_EQ(containerFolderName(notes, "group.com.apple.notes", "notes"), c36);
  EXPECT_EQ(containerFolderName(notes, "other", "notes"), c36);
  EXPECT_EQ(containerFolderName(notes, "other", "zzz"), "");
}

class BackupServiceTest : public SimPhone {};

// Gives 0 for a path that cannot be read, which differs from every mode expected here, so a
// missing file fails its check.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A device folder that does not exist gives an empty list instead of an exception.
std::vector<fs::path> operationFolders(const fs::path& deviceDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(deviceDir, ec))
    if (isOperationFolderName(e.path().filename().string())) out.push_back(e.path());
  return out;
}

// Checks every 5 ms: 1000 rounds are about five seconds, 12000 about a minute. It returns false
// when time runs out, so the caller has to test the result. The last check after the loop catches
// a change during the final pause.
bool waitFor(const std::function<bool()>& condition, int rounds = 1000) {
  for (int i = 0; i < rounds; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST_F(BackupServiceTest, AFullBackupBecomesAListedRecordWithProgress) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.parent_path(), root / device->udid());
  auto r = svc().GetBackupRecords();
  ASSERT_EQ(r.status, 0) << r.error;
  // Stops the test here if the size is wrong, because the lines below index into the list.
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0]["Path"], rec.string());
  EXPECT_EQ(r.data[0]["Type"], "full");
  EXPECT_EQ(r.data[0]["AppCount"], 0);
  EXPECT_EQ(r.data[0]["Encrypted"], false);
  EXPECT_EQ(r.data[0]["Version"], device->info().productVersion);
  // A full backup stores an empty app list and no categories file, which is how recordKind can
  // tell it from a partial one.
  EXPECT_EQ(readTextFile(rec / svc::kAppListFile, 100).value(), "[]");
  EXPECT_FALSE(fs::exists(rec / svc::kCategoriesFile));
  EXPECT_EQ(recordKind(rec), "full");
  EXPECT_EQ(modeOf(rec), 0755u);
  EXPECT_EQ(modeOf(rec / svc::kAppListFile), 0644u);
  // Nothing but the record is left in the device folder.
  std::vector<std::string> names;
  // Listing every name catches work folders and stray files alike, whatever they are called.
  for (const auto& e : fs::directory_iterator(rec.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{rec.filename().string()});
  auto rs = rates();
  ASSERT_FALSE(rs.empty());
  // The last rate sent has to be the full 100, so the progress does not stop short of the end.
  EXPECT_DOUBLE_EQ(rs.back(), 100.0);
}

TEST_F(BackupServiceTest, ANameInUseIsNeverReusedAndAFailedRunKeepsTheEarlierRecord) {
  // With the clock held still, every run in this test wants the same record name. The hook is set
  // before the first svc() call, so the service is built with it.
  auto fixed = std::chrono::system_clock::now();
  hooks.now = [fixed] { return fixed; };
  fs::path first = fullBackup();
  ASSERT_FALSE(first.empty());
  std::string before = readTextFile(first / proto::kManifestPlist, 1 << 24).value();

  // The device now ends the backup with an error while the name the run wants belongs to the first
  // record.
  setSwitch("end-code=100");
  auto failed = svc().backupFromDevice(true, {});
  EXPECT_EQ(failed.status, 1);
  // The manifest is compared byte for byte: the failed run may not even have rewritten it.
  EXPECT_EQ(readTextFile(first / proto::kManifestPlist, 1 << 24).value(), before);
  EXPECT_TRUE(fs::exists(first / proto::kManifestDb));
  setSwitch("clear");

  fs::path second = fullBackup();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // The suffix is "-2" and not "-3": the failed run in between has used up no name.
  EXPECT_EQ(second.filename().string(), first.filename().string() + "-2");
  EXPECT_EQ(svc().GetBackupRecords().data.size(), 2u);
}

TEST_F(BackupServiceTest, ABackupClosedInsideAFileLeavesNoRecordOrWorkFolder) {
  setSwitch("close-in-upload");
  auto r = svc().backupFromDevice(true, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.data.get<std::string>(), r.error);  // translated, not the raw text
  std::error_code ec;
  // is_empty answers false for a missing folder, so this also checks that the device folder itself
  // is still there.
  EXPECT_TRUE(fs::is_empty(root / device->udid(), ec));
  EXPECT_TRUE(svc().GetBackupRecords().data.empty());
}

TEST_F(BackupServiceTest, APartialBackupStoresItsAppsAndCategories) {
  // The unknown category does not fail the backup. It is left out, and the stored list and the
  // selection read back below name notes alone.
  auto r = svc().backupFromDevice(true, {{"sysdata:notes", ""}, {"sysdata:nope", ""}});
  ASSERT_EQ(r.status, 0) << r.error;
  fs::path rec = r.data["RecordPath"].get<std::string>();
  EXPECT_EQ(recordKind(rec), "partial");
  EXPECT_EQ(recordCategories(rec).value(), std::vector<std::string>{"notes"});
  auto sel = svc().GetBackupRecordSelection(rec.string());
  ASSERT_EQ(sel.status, 0);
  EXPECT_EQ(sel.data["KeepIDs"], nlohmann::ordered_json::array({"sysdata:notes"}));
  // An empty path and a path without a record are both failures, not an empty selection.
  EXPECT_EQ(svc().GetBackupRecordSelection("").status, 1);
  EXPECT_EQ(svc().GetBackupRecordSelection((root / "nope").string()).status, 1);
}

TEST_F(BackupServiceTest, APartialBackupOfTwoAppsCountsTwoAppsBesideTheirSharedContainer) {
  // Two apps are chosen, but the stored list grows by the group container that the first one
  // shares.
  auto r = svc().backupFromDevice(true, {{"com.example.fieldnotes", ""}, {"com.example.tidepool", ""}});
  ASSERT_EQ(r.status, 0) << r.error;
  fs::path rec = r.data["RecordPath"].get<std::string>();
  // The shared container stays in the stored list, so that pruning keeps its files.
  auto ids = svc().GetBackupRecordSelection(rec.string()).data["KeepIDs"];
  EXPECT_NE(std::find(ids.begin(), ids.end(), "group.com.example.fieldnotes"), ids.end()) << ids.dump();
  auto list = svc().GetBackupRecords();
  ASSERT_EQ(list.status, 0) << list.error;
  ASSERT_EQ(list.data.size(), 1u);
  // The group's identifier lies below that of a chosen app, so it is folded into it: three or more
  // stored ids can still count as two apps.
  EXPECT_EQ(list.data[0]["AppCount"], 2);
}

TEST_F(BackupServiceTest, UnpackReplacesTheTreeOnlyWhenTheDeviceFinished) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  auto r = svc().DecryptBackupRecord(rec.string(), "");
  ASSERT_EQ(r.status, 0) << r.error;
  fs::path tree = r.data["UnbackPath"].get<std::string>();
  EXPECT_EQ(tree, rec.string() + "_unback");
  EXPECT_TRUE(fs::exists(tree / "var/mobile"));
  // The unpack works in a folder beside the record, and that folder has to be gone once the answer
  // is there.
  EXPECT_TRUE(operationFolders(rec.parent_path()).empty());
  // The marker is no part of a backup, so its presence tells the older tree from a newly written
  // one.
  std::ofstream(tree / "marker") << "older";

  // A device that fails, or closes inside a file, leaves the older tree as it was.
  for (auto sw : {"end-code=104", "close-in-upload"}) {
    setSwitch(sw);
    auto failed = svc().DecryptBackupRecord(rec.string(), "");
    EXPECT_EQ(failed.status, 1) << sw;
    EXPECT_TRUE(fs::exists(tree / "marker")) << sw;
    setSwitch("clear");
  }
  // A finished unpack puts a new tree in place of the old one instead of writing into it, so the
  // marker goes.
  ASSERT_EQ(svc().DecryptBackupRecord(rec.string(), "").status, 0);
  EXPECT_FALSE(fs::exists(tree / "marker"));
  EXPECT_TRUE(svc().GetBackupRecords().data[0]["UnbackPath"] == tree.string());
}

TEST_F(BackupServiceTest, PagePathsOutsideTheRecordsAreRefusedBeforeAnythingIsRemoved) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  fs::path victim = dir / "victim";
  // Folders with the names an unpack of "victim" would use for its own work. If clean-up ran
  // before the path was checked, they would be removed.
  fs::create_directories(victim.string() + std::string(svc::kStagingSuffix));
  fs::create_directories(victim.string() + "_unback");
  std::ofstream(victim / proto::kInfoPlist) << "x";
  // Three kinds of refusal: a folder outside the root, the device folder itself, and a path that
  // climbs out with dot-dot and comes back into the same device folder.
  for (auto path : {victim.string(), (root / device->udid()).string(), rec.string() + "/../../" + device->udid() + "/x"}) {
    auto u = svc().DecryptBackupRecord(path, "");
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.data, app::Localize("backup_record_invalid"));
    EXPECT_EQ(svc().RestoreBackupRecord(path, "").data, app::Localize("backup_record_invalid"));
  }
  EXPECT_TRUE(fs::exists(victim.string() + std::string(svc::kStagingSuffix)));
  EXPECT_TRUE(fs::exists(victim.string() + "_unback"));
  // An empty path is told apart from an invalid one and has its own message.
  EXPECT_EQ(svc().DecryptBackupRecord("", "").data, app::Localize("backup_record_path_empty"));
}

TEST_F(BackupServiceTest, RestoreRefusalsComeInOrder) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  // Every case works on a copy, so the damage of one does not reach the next and the first record
  // stays whole for the last check.
  auto variant = [&](const std::string& udid, const std::string& name) {
    fs::path v = root / udid / name;
    fs::create_directories(v.parent_path());
    fs::copy(rec, v, fs::copy_options::recursive);
    return v;
  };
  // A dictionary keeps keys and values in two lists with matching positions. An existing key gets
  // its value replaced at the same position, a new one is added to both lists, and the whole plist
  // is written again.
  auto setPlist = [](const fs::path& p, std::string_view key, plist::ValuePtr value) {
    auto tree = plist::DecodePlistTree(readFile(p, 1 << 24).value()).value();
    std::vector<std::string> keys = tree->keys();
    std::vector<plist::ValuePtr> values = tree->values();
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.emplace_back(key);
      values.push_back(value);
    } else {
      values[size_t(at - keys.begin())] = value;
    }
    auto bytes = plist::EncodePlistBytes(Value::dict(std::move(keys), std::move(values)), plist::PlistFormat::Binary);
    ASSERT_TRUE(writeFileAtomic(p, *bytes));
  };
  std::string udid = device->udid();
  // Each case changes one thing in a copy that could otherwise be restored, so the message shows
  // which check refused it. Which device a record belongs to is read from its folder:
  // "otherDevice" changes no file and merely lies under another UDID.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> mutate;
    std::string udid;
    std::string want;
  };
  std::vector<Case> cases = {
      {"noManifest", [](const fs::path& v) { fs::remove(v / proto::kManifestDb); }, udid, app::Localize("restore_record_incomplete")},
      {"noStatus", [](const fs::path& v) { fs::remove(v / proto::kStatusPlist); }, udid, app::Localize("restore_status_unreadable")},
      {"notFinished", [&](const fs::path& v) { setPlist(v / proto::kStatusPlist, proto::kStatusSnapshotState, Value::string("new")); },
       udid, app::Localize("restore_snapshot_not_finished")},
      {"partial", [](const fs::path& v) { std::ofstream(v / svc::kRecordMetaFile) << R"({"Type":"partial"})"; }, udid,
       app::Localize("restore_partial_not_supported")},
      {"unknown", [](const fs::path& v) { std::ofstream(v / svc::kRecordMetaFile) << R"({"Type":"x"})"; }, udid,
       app::Localize("restore_record_type_unknown")},
      {"encrypted", [&](const fs::path& v) { setPlist(v / proto::kManifestPlist, proto::kManifestIsEncrypted, Value::boolean(true)); },
       udid, app::Localize("backup_password_required")},
      {"otherDevice", [](const fs::path&) {}, "OTHER-UDID",
       fillFormat(app::Localize("restore_serial_mismatch"), {"OTHER-UDID", udid})},
      {"otherModel", [&](const fs::path& v) { setPlist(v / proto::kInfoPlist, proto::kInfoProductType, Value::string("iPad8,1")); },
       udid, fillFormat(app::Localize("restore_product_type_mismatch"), {"iPad8,1", device->info().productType})},
      {"otherVersion", [&](const fs::path& v) { setPlist(v / proto::kInfoPlist, proto::kInfoProductVersion, Value::string("15.0")); },
       udid, fillFormat(app::Localize("restore_version_mismatch"), {"15.0", device->info().productVersion})},
  };
  for (const auto& c : cases) {
    fs::path v = variant(c.udid, "v-" + c.name);
    c.mutate(v);
    auto r = svc().RestoreBackupRecord(v.string(), "");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.data, c.want) << c.name;
    // For a refusal both fields hold the translated text, as no raw cause from the device exists.
    EXPECT_EQ(r.error, c.want) << c.name;
  }
  // The folder's UDID in other letter case is the same device.
  fs::path lowerCase = variant([&] {
    std::string l = udid;
    for (auto& ch : l) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return l;
  }(), "v-case");
  // A UDID without capital letters is the same after lowering, and then there is nothing to
  // compare.
  if (lowerCase.parent_path().filename() != udid) {
    auto r = svc().RestoreBackupRecord(lowerCase.string(), "");
    // Checks just that the mismatch is not reported; how the restore ends otherwise is left open.
    EXPECT_NE(r.data, fillFormat(app::Localize("restore_serial_mismatch"), {lowerCase.parent_path().filename().string(), udid}));
  }
  // A device that encrypts its backups is refused too.
  device->setValue(std::string(proto::kLockdownBackupDomain), std::string(proto::kLockdownWillEncrypt), Value::boolean(true));
  // The record is the untouched one, so the flag set on the device is the reason for this refusal.
  EXPECT_EQ(svc().RestoreBackupRecord(rec.string(), "").data, app::Localize("restore_device_encrypted"));
}

TEST_F(BackupServiceTest, ARestoreWritesThePhoneBackAndReportsItsProgress) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  size_t files = 0;
  {
    std::lock_guard lock(sim->mu);
    files = sim->phone->files.size();
    // The phone is exchanged for an emptied copy, so every file counted afterwards must have come
    // from the restore. The lock is released before the restore, during which the simulated phone
    // is written to.
    auto emptied = std::make_shared<sampletree::Phone>(*sim->phone);
    emptied->files.clear();
    sim->phone = emptied;
  }
  {
    std::lock_guard lock(eventsMu);
    // Drops the rates of the backup, so that those found below belong to the restore.
    events.clear();
  }
  auto r = svc().RestoreBackupRecord(rec.string(), "");
  ASSERT_EQ(r.status, 0) << r.error;
  std::lock_guard lock(sim->mu);
  EXPECT_EQ(sim->phone->files.size(), files);
  EXPECT_EQ(sim->reboots, 1);
  // rates() takes eventsMu, a different mutex from the one held here, so the call does not block
  // itself.
  EXPECT_FALSE(rates().empty());
  EXPECT_TRUE(operationFolders(rec.parent_path()).empty());
}

TEST_F(BackupServiceTest, PasswordSetAnEncryptedBackupAndItsUnpack) {
  // With no old and no new password there is nothing to set or clear, so the request is refused.
  EXPECT_EQ(svc().SetBackupPassword("", "").data, app::Localize("backup_password_required"));
  ASSERT_EQ(svc().SetBackupPassword("", "secret").status, 0);
  // The exchange ran in a scratch folder of its own, gone afterwards: nothing reached the records.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(scratchCopies(app::tempDataDir()).empty());
  EXPECT_EQ(svc().GetBackupEncryption().data, true);
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  auto list = svc().GetBackupRecords();
  EXPECT_EQ(list.data[0]["Encrypted"], true);
  // The record's own flag is enough to ask for the password.
  EXPECT_EQ(svc().DecryptBackupRecord(rec.string(), "").data, app::Localize("backup_password_required"));
  auto wrong = svc().DecryptBackupRecord(rec.string(), "nope");
  EXPECT_EQ(wrong.status, 1);
  // The error text is shown and logged more widely than the password may be, so the wrong one must
  // not be repeated in it.
  EXPECT_EQ(wrong.error.find("nope"), std::string::npos);
  auto r = svc().DecryptBackupRecord(rec.string(), "secret");
  ASSERT_EQ(r.status, 0) << r.error;
  // The tree holds decrypted data, so the owner alone can enter it, unlike the record folder,
  // which has mode 0755.
  EXPECT_EQ(modeOf(r.data["UnbackPath"].get<std::string>()), 0700u);
  // No password in the record's own files.
  for (const auto& e : fs::recursive_directory_iterator(rec))
    if (e.is_regular_file() && e.path().extension() == ".json")
      EXPECT_EQ(readTextFile(e.path(), 1 << 20).value().find("secret"), std::string::npos);
  // An old password with an empty new one turns encryption off, and the flag read afterwards has
  // to follow.
  ASSERT_EQ(svc().SetBackupPassword("secret", "").status, 0);
  EXPECT_EQ(svc().GetBackupEncryption().data, false);
}

// The device applies the change and hangs up before its final status.
void hangUpAfterChange(fakes::FakeDevice& device) {
  // Registers under the name of the backup service, so later connections reach this handler. It
  // keeps a reference to the device, which has to outlive it; the fixture holds the device until
  // after the test.
  device.addService(std::string(proto::kServiceName), [&device](StreamPtr s) {
    fakes::LinkDevice d(std::move(s));
    if (!d.handshake()) return;
    auto req = d.receiveRequest();
    if (!req) return;
    // The request itself says what is wanted: a new password turns the flag on, an empty one turns
    // it off.
    bool on = !(*req)->getString(proto::kKeyNewPassword).empty();
    device.setValue(std::string(proto::kLockdownBackupDomain), std::string(proto::kLockdownWillEncrypt), Value::boolean(on));
    (void)d.close();
  });
}

TEST_F(BackupServiceTest, APasswordChangeCutShortIsCheckedAgainstTheDevicesFlag) {
  hangUpAfterChange(*device);
  // No final status arrives, but the flag read back says "encrypted", which is what the request
  // asked for, so it counts as done.
  EXPECT_EQ(svc().SetBackupPassword("", "pw").status, 0);
  // The flag says encrypted, but the request was to clear it: a failure.
  device->addService(std::string(proto::kServiceName), [](StreamPtr s) {
    fakes::LinkDevice d(std::move(s));
    if (!d.handshake()) return;
    (void)d.receiveRequest();
    (void)d.close();
  });
  auto r = svc().SetBackupPassword("pw", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error.find("pw"), std::string::npos);
}

// From one password to another the device's flag says "encrypted" before and after: a change the
// device did not confirm is answered as such, never as done. On and off are still read back.
TEST_F(BackupServiceTest, AChangeBetweenTwoPasswordsCutShortIsNotAnsweredAsDone) {
  ASSERT_EQ(svc().SetBackupPassword("", "first").status, 0);
  setSwitch("close-in-password-change");
  // The rounds form a chain: first to second, then second to third. The device does apply each
  // change and just fails to confirm it; otherwise the old password of the next step would be
  // wrong. Running once per language checks the message in both.
  for (auto lang : {app::kLanguageEnglish, app::kLanguageChinese}) {
    ASSERT_TRUE(app::SetUiLanguage(lang));
    std::string old = lang == app::kLanguageEnglish ? "first" : "second";
    std::string next = lang == app::kLanguageEnglish ? "second" : "third";
    auto r = svc().SetBackupPassword(old, next);
    EXPECT_EQ(r.status, 1) << std::string(lang);
    EXPECT_EQ(r.data, app::Localize("backup_password_change_unconfirmed")) << std::string(lang);
    EXPECT_NE(r.data, r.error) << "the raw cause stays in Error";
    EXPECT_EQ(r.error.find(next), std::string::npos) << "no password in the error";
  }
  // The language belongs to the process, so it is put back for the tests that follow.
  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  // The switch is still set, so this change is cut short as well. Here the flag moves from on to
  // off, which is proof enough.
  EXPECT_EQ(svc().SetBackupPassword("third", "").status, 0) << "turning it off shows in the flag";
  EXPECT_EQ(svc().SetBackupPassword("", "fourth").status, 0) << "so does turning it on";
}

// An unpack cancelled by the next one lets go of its staging copy late. The next one makes its own
// copy only once the cancelled one has let go (round "waits"); when that takes longer than the
// bound, the next one is refused and none of it runs: no copy of its own, nothing asked of the
// device (round "bound passed"). The cancelled one's clean-up is held until the next has come as
// far as it can: waiting for it, or answered.
TEST_F(BackupServiceTest, EachUnpackHasItsOwnStagingCopy) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  // Atomic because the hooks run on the threads of the two unpacks while the test thread reads and
  // resets the values between rounds.
  std::atomic<bool> waiting{false}, secondAnswered{false};
  std::atomic<int> releases{0}, base{0};
  size_t foldersAtRelease = 0;
  // Called when the next unpack has to wait for the cancelled one; this is the signal the held
  // clean-up below waits for.
  hooks.holdWaiting = [&](const fs::path&) { waiting = true; };
  // Holds back the first release of a round, which is the cancelled unpack's. Later releases pass
  // straight through, or the second unpack would wait for itself.
  hooks.stagingReleasing = [&](const fs::path&) {
    if (releases++ != 0) return;
    EXPECT_TRUE(waitFor([&] { return waiting.load(); }, 12000));
    // In the round with the 50 ms bound the clean-up also waits for the second answer. So the
    // refusal is certain to happen while the first copy still exists, however the threads are
    // scheduled.
    if (hooks.letGoWait < std::chrono::seconds(1)) EXPECT_TRUE(waitFor([&] { return secondAnswered.load(); }, 12000));
    // A plain variable is enough: it is written on the first unpack's thread and read after that
    // thread has been joined.
    foldersAtRelease = operationFolders(rec.parent_path()).size();
  };
  struct Round {
    const char* name;
    std::chrono::milliseconds bound;
    bool refused;  // the next one outlasted by the cancelled one
  } rounds[] = {{"waits", std::chrono::seconds(60), false}, {"bound passed", std::chrono::milliseconds(50), true}};
  for (const auto& round : rounds) {
    ASSERT_TRUE(app::SetUiLanguage(round.refused ? app::kLanguageChinese : app::kLanguageEnglish));
    // The bound is a hook, so the service is built anew for each round to take it up.
    hooks.letGoWait = round.bound;
    service.reset();
    waiting = false;
    secondAnswered = false;
    releases = 0;
    base = sim->requests.load();
    // The phone takes the request and leaves it unanswered, so an unpack stays under way until
    // something cancels it.
    setSwitch("silent");
    app::ResultEnvelope first, second;
    std::thread a([&] { first = svc().DecryptBackupRecord(rec.string(), ""); });
    // The second thread starts only when the phone has the first request. By then the first unpack
    // has its copy, and svc() has built the service, so the two threads do not build it at once.
    EXPECT_TRUE(waitFor([&] { return sim->requests.load() == base + 1; })) << round.name;
    std::thread b([&] {
      second = svc().DecryptBackupRecord(rec.string(), "");
      secondAnswered = true;
    });
    a.join();
    EXPECT_EQ(first.status, 1) << round.name << ": cancelled by the next one";
    EXPECT_TRUE(waiting) << round.name;
    EXPECT_EQ(foldersAtRelease, 1u) << round.name << ": only the cancelled one's copy";
    if (round.refused) {
      b.join();
      EXPECT_EQ(second.status, 1) << round.name;
      EXPECT_EQ(second.data, app::Localize("backup_record_still_ending")) << round.name;
      // The count still stands at the first unpack's request: the refused one was stopped before
      // it spoke to the device.
      EXPECT_EQ(sim->requests.load(), base + 1) << round.name << ": nothing of it reached the device";
      EXPECT_TRUE(operationFolders(rec.parent_path()).empty()) << round.name;
      continue;
    }
    // The second request reaches the phone only after the first copy has been released, so what
    // lies on disk now belongs to the second unpack.
    EXPECT_TRUE(waitFor([&] { return sim->requests.load() == base + 2; })) << round.name;
    auto held = operationFolders(rec.parent_path());
    EXPECT_EQ(held.size(), 1u) << round.name << ": the running unpack's copy, and only it";
    for (const auto& h : held) EXPECT_TRUE(fs::exists(h / device->udid() / "Manifest.db")) << round.name;
    (void)svc().CancelActiveBackup();
    // The second unpack is as unanswered as the first was, so it ends through the cancel just
    // before and reports a failure.
    b.join();
    EXPECT_EQ(second.status, 1) << round.name;
    EXPECT_TRUE(operationFolders(rec.parent_path()).empty()) << round.name;
  }
  ASSERT_TRUE(app::SetUiLanguage(app::kLanguageEnglish));
  setSwitch("clear");
  // After both rounds an ordinary unpack works again: no hold on the record has been left behind.
  EXPECT_EQ(svc().DecryptBackupRecord(rec.string(), "").status, 0);
  EXPECT_TRUE(operationFolders(rec.parent_path()).empty());
}

TEST_F(BackupServiceTest, AnUnpackRetriesWhileTheDeviceIsGone) {
  fs::path rec = fullBackup();
  ASSERT_FALSE(rec.empty());
  // Time moves only when the test advances it, so the pauses between attempts cost no real
  // waiting.
  FakeClock clock;
  hooks.clock = &clock;
  service.reset();
  daemon->detach(device->udid());
  std::optional<app::ResultEnvelope> result;
  // The call blocks during its pauses, so it needs its own thread while the test moves the clock.
  std::thread t([&] { result = svc().DecryptBackupRecord(rec.string(), ""); });
  // Two pauses of 2 s between three attempts; the device is back before the third.
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::seconds(2));
  // Waiting until the pause has been registered comes first: an advance made before that would not
  // count towards it.
  ASSERT_TRUE(clock.waitForPending(1));
  // The device returns during the second pause, before the clock moves on, so the third attempt is
  // sure to find it.
  deviceId = daemon->attach(device->udid()) ? deviceId : 0;
  clock.advance(std::chrono::seconds(2));
  t.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0) << result->error;

  daemon->detach(device->udid());
  std::thread t2([&] { result = svc().DecryptBackupRecord(rec.string(), ""); });
  // This time the device stays away. The loop serves the two pauses, the third attempt is the
  // last, and its failure is the answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.waitForPending(1));
    clock.advance(std::chrono::seconds(2));
  }
  t2.join();
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->data, app::Localize("backup_device_disconnected"));
}

TEST_F(BackupServiceTest, SpaceIsMeasuredOnTheNearestFolderThatExists) {
  ASSERT_TRUE(media);
  // Three levels that do not exist, so the free space has to be read from the temporary folder
  // above them.
  root = fs::path(dir.path()) / "not" / "made" / "yet";
  media->setDeviceInfo("iPhone14,2", 5000, 1000, 4096);
  auto small = svc().GetBackupSpaceInfo();
  ASSERT_EQ(small.status, 0) << small.error;
  // What is in use on the phone: 5000 in total less 1000 free.
  EXPECT_EQ(small.data["NeedBytes"], 4000);
  EXPECT_EQ(small.data["BackupPath"], root.string());
  EXPECT_GT(small.data["FreeBytes"].get<int64_t>(), 0);
  EXPECT_EQ(small.data["Enough"], true);
  // Asking for the space must not create the backup folder.
  EXPECT_FALSE(fs::exists(root));
  // With nothing free the need is 2 to the power of 62 bytes: beyond any real disk, yet still
  // within a signed 64-bit number.
  media->setDeviceInfo("iPhone14,2", uint64_t(1) << 62, 0, 4096);
  EXPECT_EQ(svc().GetBackupSpaceInfo().data["Enough"], false);
}

TEST_F(BackupServiceTest, PartialItemsAndTheAppNameMap) {
  {
    // The app is added under the lock, in a block of its own so that the lock is free again before
    // the service asks for the list.
    std::lock_guard lock(apps->mu);
    fakes::SimApp unnamed;
    unnamed.bundleId = "com.example.unnamed";
    apps->apps.push_back(unnamed);
  }
  auto items = svc().ListPartialBackupItems();
  ASSERT_EQ(items.status, 0) << items.error;
  EXPECT_EQ(items.data["Categories"].size(), 16u);
  bool found = false;
  for (const auto& a : items.data["Apps"])
    if (a["BundleID"] == "com.example.unnamed") {
      found = true;
      // An app without a name is shown by its identifier, so the list has no blank entry.
      EXPECT_EQ(a["Name"], "com.example.unnamed");
    }
  // The loop checks nothing if the app is absent, so its presence is checked separately.
  EXPECT_TRUE(found);

  ASSERT_EQ(svc().PreloadInstalledAppNameMap().status, 0);
  auto [names, users] = svc().appNames();
  EXPECT_EQ(names["com.example.unnamed"], "com.example.unnamed");
  EXPECT_TRUE(users.count("com.example.unnamed"));
  // Without a selected device the map is emptied, and that is no failure.
  workbench::resetSelectionForTest();
  EXPECT_EQ(svc().PreloadInstalledAppNameMap().status, 0);
  // Names from the device selected before must not linger once it is gone.
  EXPECT_TRUE(svc().appNames().first.empty());
  // Records are listed for the selected device, so without one this is a failure, unlike the name
  // map above.
  EXPECT_EQ(svc().GetBackupRecords().status, 1);
}

}  // namespace
}  // namespace tovrax::backup
