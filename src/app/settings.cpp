/*
 * Keeps two lists of keys and YAML nodes, the values read from the file and the values set during
 * the run, and answers lookups from the set values first. loadSettingsIn runs the start in a fixed
 * order: empty the store, point it at the file, rewrite the file if it is not valid, read it, then
 * follow it. From then on a watcher thread waits on the folder and runs readInConfig when the file
 * changes. mu_ guards both lists and the file name parts, watchMu_ the start and stop of the
 * thread.
 */
#include "app/settings.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "app/paths.h"
#include "base/log.h"
#include "base/files.h"

namespace tovrax::app {
namespace {

// A string value we set is tagged "!" so that it is written quoted and read back as a string,
// like a quoted scalar of the file ("2" stays a string, never becomes the integer 2).
constexpr const char* kStringTag = "!";

// A scalar that must be read back as text: quoted in the file, tagged as a string, or set by us.
bool isQuotedScalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  // yaml-cpp gives a quoted scalar the tag "!" and an untagged plain one "?", so the tag tells "2"
  // from 2 after loading.
  const std::string& tag = n.Tag();
  return tag == kStringTag || tag == "!!str" || tag == "tag:yaml.org,2002:str";
}

// Plain scalars are written plain only when they hold printable text; anything with control bytes
// or broken UTF-8 is written quoted and escaped so the file reads back.
bool plainSafe(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes, and the
    // second, say 0xA9, must begin with the bits 10. A stray continuation byte gives 0 and is
    // refused, as is a sequence cut off by the end of the text.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += len;
  }
  return true;
}

// Recurses with no limit of its own, so file values must have passed boundedTree first; a value
// that contains itself would never end here.
void emitNode(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emitNode(out, kv.first);
        out << YAML::Value;
        emitNode(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& v : n) emitNode(out, v);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (isQuotedScalar(n) || !plainSafe(n.Scalar()))
        out << YAML::DoubleQuoted << n.Scalar();
      else
        out << n.Scalar();
      break;
    default:
      out << YAML::Null;
  }
}

// YAML 1.2 core-schema integers, as the settings file's "version" must be one.
bool plainInteger(const YAML::Node& n, int64_t* value) {
  if (!n.IsScalar() || isQuotedScalar(n)) return false;
  if (n.Tag() != "?" && n.Tag() != "tag:yaml.org,2002:int") return false;
  // Each form must match the whole text, so "2.0" fails. A leading zero does not mean octal: "010"
  // is 10, while "0o10" is 8. Digits too large for int64_t make stoll throw, which ends as false.
  static const std::regex dec("[-+]?[0-9]+"), oct("0o[0-7]+"), hex("0x[0-9a-fA-F]+");
  const std::string& s = n.Scalar();
  try {
    if (std::regex_match(s, dec)) {
      *value = std::stoll(s, nullptr, 10);
      return true;
    }
    if (std::regex_match(s, oct)) {
      *value = std::stoll(s.substr(2), nullptr, 8);
      return true;
    }
    if (std::regex_match(s, hex)) {
      *value = std::stoll(s.substr(2), nullptr, 16);
      return true;
    }
  } catch (const std::out_of_range&) {
  }
  return false;
}

// A settings file is a few flat keys. Aliases can make a value refer to itself or repeat a big
// one many times, so the tree is walked with a depth and a node budget before it is used.
constexpr int kMaxDepth = 64;
constexpr long kMaxNodes = 100000;

// Charges the budget for each visit, not for each distinct node, so a value reached through ten
// aliases costs ten times its size. The depth limit stops a value that contains itself: the root
// is at depth 0, 64 still passes and 65 fails.
bool boundedTree(const YAML::Node& n, int depth, long& budget) {
  if (depth > kMaxDepth || --budget < 0) return false;
  if (n.IsMap()) {
    for (const auto& kv : n)
      if (!boundedTree(kv.first, depth + 1, budget) || !boundedTree(kv.second, depth + 1, budget)) return false;
  } else if (n.IsSequence()) {
    for (const auto& v : n)
      if (!boundedTree(v, depth + 1, budget)) return false;
  }
  return true;
}

}  // namespace

const std::string& platformName() {
  static const std::string name = "linux";
  return name;
}

SettingsStore::~SettingsStore() { stopWatching(); }

// A running watcher keeps the folder and file name it started with, so call this while nothing is
// being watched.
void SettingsStore::configure(std::string folder, std::string name, std::string type) {
  std::unique_lock lock(mu_);
  folder_ = std::move(folder);
  name_ = std::move(name);
  type_ = std::move(type);
}

std::string SettingsStore::path() const {
  std::shared_lock lock(mu_);
  return joinPath(folder_, name_ + "." + type_);
}

// The pointer leads into the list itself and is good only while the caller holds mu_.
const YAML::Node* SettingsStore::find(const Values& v, std::string_view key) {
  for (const auto& [k, n] : v)
    if (k == key) return &n;
  return nullptr;
}

YAML::Node SettingsStore::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  const YAML::Node* n = find(overrides_, key);
  if (!n) n = find(file_, key);
  // Copies of a YAML::Node share one underlying node; without the clone a caller could change the
  // store outside the lock.
  return n ? YAML::Clone(*n) : YAML::Node();
}

std::string SettingsStore::getString(std::string_view key) const {
  std::shared_lock lock(mu_);
  const YAML::Node* n = find(overrides_, key);
  if (!n) n = find(file_, key);
  if (!n || !n->IsScalar()) return {};
  return n->Scalar();
}

bool SettingsStore::isSet(std::string_view key) const {
  std::shared_lock lock(mu_);
  return find(overrides_, key) || find(file_, key);
}

void SettingsStore::set(std::string_view key, std::string_view value) {
  YAML::Node n{std::string(value)};
  n.SetTag(kStringTag);
  std::unique_lock lock(mu_);
  for (auto& [k, v] : overrides_)
    if (k == key) {
      v = n;
      return;
    }
  overrides_.emplace_back(std::string(key), n);
}

// Carries no string tag, so emitNode writes the number plain and plainInteger accepts it when the
// file is read back.
void SettingsStore::set(std::string_view key, int64_t value) {
  YAML::Node n{value};
  std::unique_lock lock(mu_);
  for (auto& [k, v] : overrides_)
    if (k == key) {
      v = n;
      return;
    }
  overrides_.emplace_back(std::string(key), n);
}

// Builds the new list aside and puts it in place under the lock, so readers see either the old
// values or the complete new ones. Values set during the run are not touched, even on failure.
Status SettingsStore::readFromText(std::string_view text) {
  Values parsed;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    long budget = kMaxNodes;
    if (!boundedTree(doc, 0, budget)) {
      std::unique_lock lock(mu_);
      file_.clear();
      return fail("parse settings file: values nest too deeply or repeat too often");
    }
    if (doc.IsMap()) {
      for (const auto& kv : doc) {
        if (!kv.first.IsScalar()) continue;
        std::string key = kv.first.Scalar();
        YAML::Node value = YAML::Clone(kv.second);
        // For a repeated key the last value wins at the first position: a: 1, b: 2, a: 3 gives a:
        // 3, b: 2.
        bool replaced = false;
        for (auto& [k, v] : parsed)
          if (k == key) {
            v = value;
            replaced = true;
          }
        if (!replaced) parsed.emplace_back(std::move(key), std::move(value));
      }
    } else if (!doc.IsNull()) {
      // Only a list or a lone scalar gets here; an empty file loads as null and counts as having
      // no values.
      std::unique_lock lock(mu_);
      file_.clear();
      return fail("settings file is not a YAML mapping");
    }
  } catch (const YAML::Exception& e) {
    std::unique_lock lock(mu_);
    file_.clear();
    return fail(std::string("parse settings file: ") + e.what());
  }
  std::unique_lock lock(mu_);
  file_ = std::move(parsed);
  return ok();
}

Status SettingsStore::readInConfig() {
  std::string p = path();
  auto text = readTextFile(p, kMaxSettingsFileBytes);
  if (!text) return fail(wrap("read settings", text.error()));
  // Parse into a scratch store first so a bad file leaves the current values in place.
  SettingsStore scratch;
  TRY_CTX("read settings " + p, scratch.readFromText(*text));
  std::unique_lock lock(mu_);
  std::shared_lock slock(scratch.mu_);
  file_ = scratch.file_;
  return ok();
}

// Takes no lock because render already holds mu_, which one thread must not lock twice. File keys
// come first, then keys that were only set: a file with version and backup_path, plus data_dir and
// version set, gives version (as set), backup_path, data_dir.
SettingsStore::Values SettingsStore::merged() const {
  Values out;
  for (const auto& [k, v] : file_) {
    const YAML::Node* o = find(overrides_, k);
    out.emplace_back(k, o ? *o : v);
  }
  for (const auto& [k, v] : overrides_)
    if (!find(file_, k)) out.emplace_back(k, v);
  return out;
}

Result<std::string> SettingsStore::render() const {
  // Held until the text is complete, since the nodes from merged() still share their data with the
  // store.
  std::shared_lock lock(mu_);
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : merged()) {
    out << YAML::Key;
    if (!plainSafe(k)) out << YAML::DoubleQuoted;
    out << k << YAML::Value;
    emitNode(out, v);
  }
  out << YAML::EndMap;
  if (!out.good()) return fail("write settings: " + out.GetLastError());
  std::string text = std::string(out.c_str()) + "\n";
  // Never write a file that the next start could not read.
  try {
    (void)YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return fail(std::string("write settings: the values cannot be written as YAML: ") + e.what());
  }
  return text;
}

Status SettingsStore::writeConfig() {
  std::string text = TRY(render());
  TRY_CTX("write settings", writeFileAtomic(path(), text, kPrivateFileMode));
  return ok();
}

Status SettingsStore::watch() {
  std::lock_guard lock(watchMu_);
  if (watcher_.joinable()) return ok();
  std::string folder;
  {
    std::shared_lock l(mu_);
    folder = folder_;
  }
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return fail(sysError("watch settings: inotify", errno));
  // Watch the folder: an atomic replace gives the file a new inode.
  if (inotify_add_watch(in, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError("watch settings " + folder, e));
  }
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError("watch settings: eventfd", e));
  }
  // The loop closes the inotify descriptor itself; the event descriptor stays with the store,
  // which closes it after the join.
  stopFd_ = stop;
  watcher_ = std::thread([this, in, stop] { watchLoop(in, stop); });
  return ok();
}

void SettingsStore::watchLoop(int in, int stop) {
  std::string fileName;
  {
    std::shared_lock l(mu_);
    fileName = name_ + "." + type_;
  }
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    bool changed = false;
    for (;;) {
      // The descriptor does not block, so this reads until the queue is empty and a burst of
      // events becomes one reload.
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && fileName == ev->name) changed = true;
        // Events vary in length: a fixed header, then len bytes of zero-padded name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (!changed) continue;
    // An exception leaving the thread function would end the process, so it is logged and the loop
    // goes on.
    try {
      if (auto st = readInConfig(); !st)
        log::warn("settings file changed but cannot be read", {{"error", st.error()}});
    } catch (const std::exception& e) {
      log::error("settings reload failed", {{"error", e.what()}});
    }
    // Failed reloads count too, so a waiting test also sees that a bad file was handled.
    reloads_.fetch_add(1);
  }
  ::close(in);
}

void SettingsStore::stopWatching() {
  std::lock_guard lock(watchMu_);
  if (!watcher_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The loop never takes watchMu_, so joining with that lock held cannot deadlock.
  watcher_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

void SettingsStore::reset() {
  // Must come before mu_ is locked: the watcher may be waiting for mu_ in readInConfig, and the
  // join would then never return.
  stopWatching();
  std::unique_lock lock(mu_);
  file_.clear();
  overrides_.clear();
}

SettingsStore& settings() {
  static SettingsStore* store = new SettingsStore;  // lives for the whole process
  return *store;
}

bool readSettingsVersion(SettingsStore& store, const std::string& path) {
  auto text = readTextFile(path, kMaxSettingsFileBytes);
  if (!text || !store.readFromText(*text)) {
    // Empty text loads as no values, so an unreadable file leaves no older ones behind for the
    // rewrite.
    if (!text) (void)store.readFromText("");
    return false;
  }
  int64_t version = 0;
  // get prefers values set during the run, so this judges the file only while neither key has been
  // set, as after reset().
  if (!plainInteger(store.get(kVersionKey), &version) || version != kSettingsVersion) return false;
  if (!store.isSet(kDataDirKey)) return false;
  YAML::Node dataDir = store.get(kDataDirKey);
  return dataDir.IsScalar() || dataDir.IsNull();
}

Status ensureSettingsFile(SettingsStore& store, const std::string& productDir) {
  (void)ensureDir(productDir, kPrivateDirMode);  // a failure shows up when the file is written
  std::string path = store.path();
  struct stat st {};
  bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  // Reading an invalid file first fills the store, so a version 1 file with a backup_path is
  // rewritten as version 2 with that path kept.
  if (!missing && readSettingsVersion(store, path)) return ok();
  store.set(kDataDirKey, "");
  store.set(kVersionKey, kSettingsVersion);
  return store.writeConfig();
}

Status loadSettingsIn(SettingsStore& store, const std::string& productDir) {
  (void)platformName();
  // Ends a watcher of the earlier file and drops old set values before the checks below. Watching
  // starts last, so the rewrite in ensureSettingsFile does not cause a reload.
  store.reset();
  store.configure(productDir, "config", "yaml");
  TRY(ensureSettingsFile(store, productDir));
  TRY(store.readInConfig());
  TRY(store.watch());
  return ok();
}

Status loadSettings() {
  auto dir = TRY(productDir());
  return loadSettingsIn(settings(), dir);
}

}  // namespace tovrax::app
