// The in-memory tree of the simulated file service.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>

#include "fakes/afc/fake_afc.h"

namespace tovrax::fakes {

using namespace afc;

// Nodes are shared by pointer: hard links are several names for one node, and an open file keeps
// its node alive after the last name is removed. Of the contents, children matters for
// directories, data for files and target for links. Names live in the parent's map, so a node does
// not know its own path.
struct MemoryAfcFs::Node {
  enum Kind { Dir, File, Link } kind = Dir;
  std::map<std::string, std::shared_ptr<Node>> children;
  Bytes data;
  std::string target;
  int64_t mtime = 0, btime = 0;
  bool denied = false;
  // Reported for files and links; stat works out a directory's count from its children instead.
  int64_t nlink = 1;
  // Holds a handle number, with 0 for nobody, which works because handles start at 1. While it is
  // set, sharedHolders is empty.
  uint64_t lockOwner = 0;            // exclusive holder
  std::set<uint64_t> sharedHolders;  // shared holders
};

struct MemoryAfcFs::OpenFile {
  std::shared_ptr<Node> node;
  // May lie beyond the end of the data after a truncate through this or another handle; read and
  // write both allow for that.
  uint64_t pos = 0;
  bool canRead = false, canWrite = false, append = false;
};

namespace {

using NodePtr = std::shared_ptr<MemoryAfcFs::Node>;
using Node = MemoryAfcFs::Node;

// Splits a path into plain names, dropping empty and dot components, so "/a//b/" and "a/b" both
// give {a, b}. An empty result stands for the root.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string clean = cleanPath(path);
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string e = clean.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == "." || e == "..") continue;  // ".." above the root stays at the root
    out.push_back(std::move(e));
  }
  return out;
}

// Builds the absolute path of the first n names: {a, b, c} with n = 2 gives "/a/b", and n = 0
// gives "/".
std::string joinComponents(const std::vector<std::string>& c, size_t n) {
  std::string s = "/";
  for (size_t i = 0; i < n; i++) {
    if (i) s += '/';
    s += c[i];
  }
  return s;
}

// Where a path leads: the entry (null when only its parent exists), its parent and its name.
struct Found {
  // The parent is null only when the path leads to the root, which is how callers recognise it.
  // When node is null after a successful search, parent and name say where a new entry belongs.
  NodePtr node, parent;
  std::string name;
};

}  // namespace

MemoryAfcFs::MemoryAfcFs() : root_(std::make_shared<Node>()) {
  // The clock is read once; afterwards time stands still until setNow, so stamps in a test are
  // predictable.
  now_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  root_->mtime = root_->btime = now_;
  root_->nlink = 2;
}

MemoryAfcFs::~MemoryAfcFs() = default;

namespace {

// Follows a path from the root. Links on the way are followed; the last one only when followLast.
// Fails with "object not found" when a parent is missing, "permission denied" when a parent is
// refused.
uint64_t findEntry(const NodePtr& root, const std::string& path, bool followLast, Found& out) {
  std::vector<std::string> c = components(path);
  // Each link followed rewrites the component list and starts again from the root. The limit of 32
  // rounds ends link cycles, such as two links naming each other.
  for (int hops = 0; hops < 32; hops++) {
    NodePtr cur = root, parent;
    std::string name;
    bool restarted = false;
    for (size_t i = 0; i < c.size(); i++) {
      if (cur->kind != Node::Dir) return kStatusObjectNotFound;
      // The refusal applies when stepping into a directory, not when finding it, so a denied entry
      // can still be found and stat can answer for it.
      if (cur->denied) return kStatusPermDenied;
      auto it = cur->children.find(c[i]);
      bool last = i + 1 == c.size();
      if (it == cur->children.end()) {
        if (!last) return kStatusObjectNotFound;
        // A missing last component counts as success with a null node, so creating calls can use
        // the parent. Callers that need an existing entry must test the node themselves.
        out = Found{nullptr, cur, c[i]};
        return kStatusSuccess;
      }
      NodePtr next = it->second;
      if (next->kind == Node::Link && (!last || followLast)) {
        // A relative target starts from the folder holding the link. For "/p/x/f" with x linking
        // to "d", the base is "/p/d" and the search restarts on {p, d, f}.
        std::string base = next->target.starts_with("/") ? next->target
                                                          : joinComponents(c, i) + "/" + next->target;
        std::vector<std::string> rest(c.begin() + i + 1, c.end());
        c = components(base);
        c.insert(c.end(), rest.begin(), rest.end());
        restarted = true;
        break;
      }
      parent = cur;
      name = c[i];
      cur = next;
    }
    if (restarted) continue;
    // For the root no component was walked, so parent is null and the name is empty.
    out = Found{cur, parent, name};
    return kStatusSuccess;
  }
  return kStatusInvalidArg;  // too many levels of links
}

}  // namespace

void MemoryAfcFs::addDir(const std::string& path) { makeDir(path); }

void MemoryAfcFs::addFile(const std::string& path, std::string_view contents) { addFile(path, toBytes(contents)); }

void MemoryAfcFs::addFile(const std::string& path, Bytes contents) {
  // The parents are made before mu_ is taken, because makeDir locks the same non-recursive mutex
  // and would deadlock inside it.
  addDir(dirPath(cleanPath("/" + path)));
  std::lock_guard lock(mu_);
  Found f;
  // An existing link is followed, so the file lands at the link's target. A path that cannot be
  // reached, or the root itself, is skipped without any report.
  if (findEntry(root_, path, true, f) != kStatusSuccess || !f.parent) return;
  auto n = std::make_shared<Node>();
  n->kind = Node::File;
  n->data = std::move(contents);
  n->mtime = n->btime = now_;
  // An existing entry gets a new node instead of new data, so handles already open go on seeing
  // the old contents.
  f.parent->children[f.name] = n;
}

void MemoryAfcFs::addLink(const std::string& path, const std::string& target) {
  addDir(dirPath(cleanPath("/" + path)));
  std::lock_guard lock(mu_);
  Found f;
  // The last component is not followed, so an existing link is itself replaced. The target may be
  // missing.
  if (findEntry(root_, path, false, f) != kStatusSuccess || !f.parent) return;
  auto n = std::make_shared<Node>();
  n->kind = Node::Link;
  n->target = target;
  n->mtime = n->btime = now_;
  f.parent->children[f.name] = n;
}

void MemoryAfcFs::deny(const std::string& path) {
  std::lock_guard lock(mu_);
  Found f;
  // Marks a link rather than what it points to, and does nothing when the entry is missing.
  if (findEntry(root_, path, false, f) == kStatusSuccess && f.node) f.node->denied = true;
}

void MemoryAfcFs::setTimes(const std::string& path, int64_t mtimeNs, int64_t btimeNs) {
  std::lock_guard lock(mu_);
  Found f;
  if (findEntry(root_, path, false, f) == kStatusSuccess && f.node) {
    f.node->mtime = mtimeNs;
    f.node->btime = btimeNs;
  }
}

void MemoryAfcFs::setNow(int64_t ns) {
  std::lock_guard lock(mu_);
  now_ = ns;
}

void MemoryAfcFs::setDeviceInfo(std::string model, uint64_t total, uint64_t free, uint64_t blockSize) {
  std::lock_guard lock(mu_);
  model_ = std::move(model);
  total_ = total;
  free_ = free;
  blockSize_ = blockSize;
}

bool MemoryAfcFs::exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  Found f;
  // A link counts as existing even when its target does not; isDir and contents follow links and
  // would answer for the target.
  return findEntry(root_, path, false, f) == kStatusSuccess && f.node;
}

bool MemoryAfcFs::isDir(const std::string& path) const {
  std::lock_guard lock(mu_);
  Found f;
  return findEntry(root_, path, true, f) == kStatusSuccess && f.node && f.node->kind == Node::Dir;
}

std::optional<Bytes> MemoryAfcFs::contents(const std::string& path) const {
  std::lock_guard lock(mu_);
  Found f;
  if (findEntry(root_, path, true, f) != kStatusSuccess || !f.node || f.node->kind != Node::File) return std::nullopt;
  return f.node->data;
}

size_t MemoryAfcFs::openFiles() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

uint64_t MemoryAfcFs::list(const std::string& path, std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  Found f;
  // Links are followed, so a link to a directory lists that directory. The children come from an
  // ordered map, which keeps the names sorted.
  if (uint64_t c = findEntry(root_, path, true, f)) return c;
  if (!f.node) return kStatusObjectNotFound;
  if (f.node->kind != Node::Dir) return kStatusInvalidArg;
  if (f.node->denied) return kStatusPermDenied;
  names = {".", ".."};
  for (auto& [name, _] : f.node->children) names.push_back(name);
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::stat(const std::string& path, AfcPairs& pairs) {
  std::lock_guard lock(mu_);
  Found f;
  if (uint64_t c = findEntry(root_, path, false, f)) return c;
  if (!f.node) return kStatusObjectNotFound;
  const Node& n = *f.node;
  int64_t size = 0, nlink = n.nlink;
  std::string type;
  uint32_t mode = 0;
  switch (n.kind) {
    case Node::Dir:
      // A made-up size that grows with the entries, counting "." and "..": three children give 64
      // * 5 = 320.
      size = int64_t(64 * (n.children.size() + 2));
      // Follows the usual Unix count: two for the directory itself, plus one for each
      // subdirectory's "..".
      nlink = 2;
      for (auto& [_, c] : n.children)
        if (c->kind == Node::Dir) nlink++;
      type = kTypeDir;
      mode = 040755;
      break;
    case Node::File:
      size = int64_t(n.data.size());
      type = kTypeFile;
      mode = 0100644;
      break;
    case Node::Link:
      size = int64_t(n.target.size());
      type = kTypeLink;
      mode = 0120755;
      break;
  }
  // Blocks are 512-byte units handed out 4096 bytes at a time: a size of 5000 rounds up to 2 * 8 =
  // 16, and a size of 0 gives 0.
  pairs = {
      {std::string(kStatSize), std::to_string(size)},
      {std::string(kStatBlocks), std::to_string((size + 4095) / 4096 * 8)},
      {std::string(kStatNlink), std::to_string(nlink)},
      {std::string(kStatType), type},
      {std::string(kStatMode), std::to_string(mode)},
      {std::string(kStatMtime), std::to_string(n.mtime)},
      {std::string(kStatBirthtime), std::to_string(n.btime)},
  };
  if (n.kind == Node::Link) pairs.emplace_back(std::string(kStatLinkTarget), n.target);
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::makeDir(const std::string& path) {
  std::lock_guard lock(mu_);
  // Like the device: parents are made too, and an existing directory is fine.
  std::vector<std::string> c = components(path);
  for (size_t i = 1; i <= c.size(); i++) {
    Found f;
    // Each prefix is looked up from the root, so the parents made in earlier rounds are found.
    // Links are followed, so a link whose target is missing gets that target created as a
    // directory. Levels already made stay in place if a later one fails.
    if (uint64_t code = findEntry(root_, joinComponents(c, i), true, f)) return code;
    if (f.node) {
      if (f.node->kind != Node::Dir) return kStatusObjectExists;
      continue;
    }
    if (f.parent->denied) return kStatusPermDenied;
    auto n = std::make_shared<Node>();
    n->mtime = n->btime = now_;
    f.parent->children[f.name] = n;
    f.parent->mtime = now_;
  }
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  Found f;
  if (uint64_t c = findEntry(root_, path, false, f)) return c;
  if (!f.node) return kStatusObjectNotFound;
  // Having no parent means the root, which cannot be removed. A link is not followed, so only the
  // link goes.
  if (!f.parent || f.node->denied) return kStatusPermDenied;
  if (f.node->kind == Node::Dir && !f.node->children.empty()) return kStatusDirNotEmpty;
  f.parent->children.erase(f.name);
  // Other hard links to the node report the lower count, and open handles keep working on it.
  f.node->nlink--;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::removeAll(const std::string& path) {
  std::lock_guard lock(mu_);
  Found f;
  if (uint64_t c = findEntry(root_, path, false, f)) return c;
  if (!f.node) return kStatusObjectNotFound;
  if (f.node->denied) return kStatusPermDenied;
  // The root itself cannot be unlinked, so it is emptied and stays in place.
  if (!f.parent) {
    f.node->children.clear();
    return kStatusSuccess;
  }
  f.parent->children.erase(f.name);
  // Only the top of the subtree is detached; nodes below are freed with it unless an open file or
  // another hard link still holds them.
  f.node->nlink--;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  Found a, b;
  if (uint64_t c = findEntry(root_, from, false, a)) return c;
  if (!a.node) return kStatusObjectNotFound;
  if (!a.parent) return kStatusPermDenied;
  if (uint64_t c = findEntry(root_, to, false, b)) return c;
  if (!b.parent) return kStatusPermDenied;
  // Covers a rename onto itself and onto another hard link of the same file; as with POSIX rename,
  // both names then remain.
  if (b.node == a.node) return kStatusSuccess;
  // A file, a link or an empty directory at the destination is replaced.
  if (b.node && b.node->kind == Node::Dir && !b.node->children.empty()) return kStatusDirNotEmpty;
  // A directory cannot move below itself.
  std::string src = cleanPath("/" + from), dst = cleanPath("/" + to);
  // The added slash keeps siblings apart: "/a" may move to "/ab" but not to "/a/b". Such a move
  // would detach the directory from the tree and make it its own descendant.
  if (a.node->kind == Node::Dir && dst.starts_with(src + "/")) return kStatusInvalidArg;
  NodePtr n = a.node;
  a.parent->children.erase(a.name);
  b.parent->children[b.name] = n;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::makeLink(uint64_t type, const std::string& target, const std::string& link) {
  std::lock_guard lock(mu_);
  Found l;
  if (uint64_t c = findEntry(root_, link, false, l)) return c;
  // The new name is not followed, so even a link with a missing target counts as taken. Past this
  // point the parent is set, because a null node comes only with a parent.
  if (l.node) return kStatusObjectExists;
  if (type == kLinkSymbolic) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Link;
    n->target = target;
    n->mtime = n->btime = now_;
    l.parent->children[l.name] = n;
    return kStatusSuccess;
  }
  if (type != kLinkHard) return kStatusInvalidArg;
  Found t;
  if (uint64_t c = findEntry(root_, target, true, t)) return c;
  if (!t.node) return kStatusObjectNotFound;
  // Refusing directories keeps the tree free of cycles made by hard links.
  if (t.node->kind != Node::File) return kStatusInvalidArg;
  t.node->nlink++;
  // Both names now share one node, so data, times and locks are the same through either.
  l.parent->children[l.name] = t.node;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::setFileTime(const std::string& path, uint64_t ns) {
  std::lock_guard lock(mu_);
  Found f;
  if (uint64_t c = findEntry(root_, path, true, f)) return c;
  if (!f.node) return kStatusObjectNotFound;
  f.node->mtime = int64_t(ns);
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::open(const std::string& path, uint64_t mode, uint64_t& handle) {
  // Relies on the mode values being consecutive, with read-only the lowest and read-append the
  // highest.
  if (mode < kModeReadOnly || mode > kModeReadAppend) return kStatusInvalidArg;
  std::lock_guard lock(mu_);
  Found f;
  if (uint64_t c = findEntry(root_, path, true, f)) return c;
  bool create = mode != kModeReadOnly && mode != kModeReadWrite;
  // A link whose target is missing ends up here too, with the parent and name of the target, so a
  // creating mode makes the file there.
  if (!f.node) {
    if (!create) return kStatusObjectNotFound;
    if (f.parent->denied) return kStatusPermDenied;
    f.node = std::make_shared<Node>();
    f.node->kind = Node::File;
    f.node->mtime = f.node->btime = now_;
    f.parent->children[f.name] = f.node;
  }
  // The type and permission checks come before the truncation below, so a refused open leaves the
  // contents untouched.
  if (f.node->kind == Node::Dir) return kStatusObjectIsDir;
  if (f.node->denied) return kStatusPermDenied;
  auto o = std::make_shared<OpenFile>();
  o->node = f.node;
  o->canRead = mode == kModeReadOnly || mode == kModeReadWrite || mode == kModeReadWriteTruncate ||
               mode == kModeReadAppend;
  o->canWrite = mode != kModeReadOnly;
  o->append = mode == kModeAppend || mode == kModeReadAppend;
  if (mode == kModeWriteTruncate || mode == kModeReadWriteTruncate) {
    // Other handles on this file keep their positions and read nothing until the data grows past
    // them again.
    f.node->data.clear();
    f.node->mtime = now_;
  }
  handle = nextHandle_++;
  open_[handle] = o;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::read(uint64_t handle, std::span<uint8_t> buf, size_t& n) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end() || !it->second->canRead) return kStatusInvalidArg;
  OpenFile& o = *it->second;
  const Bytes& d = o.node->data;
  // With 10 bytes of data, pos at 8 and a buffer of 4, n is 2 and the next read gives 0. Testing
  // pos first keeps the subtraction from wrapping when the file was cut shorter than pos.
  n = o.pos >= d.size() ? 0 : std::min<size_t>(buf.size(), d.size() - o.pos);
  if (n) std::memcpy(buf.data(), d.data() + o.pos, n);
  o.pos += n;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::write(uint64_t handle, ByteView data) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end() || !it->second->canWrite) return kStatusInvalidArg;
  OpenFile& o = *it->second;
  Bytes& d = o.node->data;
  // Append handles move to the current end before each write, so data added through another handle
  // is not overwritten.
  if (o.append) o.pos = d.size();
  if (o.pos == d.size()) {
    d.insert(d.end(), data.begin(), data.end());
  } else {
    // With 10 bytes and pos at 8, writing 4 grows the data to 12 and replaces the last two old
    // bytes. When pos lies past the end, resize also fills the gap.
    if (o.pos + data.size() > d.size()) d.resize(o.pos + data.size());
    std::memcpy(d.data() + o.pos, data.data(), data.size());
  }
  o.pos += data.size();
  o.node->mtime = now_;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::close(uint64_t handle) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return kStatusInvalidArg;
  Node& n = *it->second->node;
  // Locks are dropped with the handle that holds them. Handle numbers are not reused, so a lock
  // left behind could never be released.
  if (n.lockOwner == handle) n.lockOwner = 0;
  n.sharedHolders.erase(handle);
  open_.erase(it);
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::truncate(uint64_t handle, uint64_t size) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end() || !it->second->canWrite) return kStatusInvalidArg;
  // Cuts or extends the data; the positions of open handles stay where they are.
  it->second->node->data.resize(size);
  it->second->node->mtime = now_;
  return kStatusSuccess;
}

uint64_t MemoryAfcFs::lock(uint64_t handle, uint64_t op) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return kStatusInvalidArg;
  Node& n = *it->second->node;
  // Unlock is tested first and succeeds even when this handle holds nothing. Locks belong to
  // handles, so two handles on one file compete, and they are advisory: read and write do not
  // consult them.
  if (op & kLockUnlock) {
    if (n.lockOwner == handle) n.lockOwner = 0;
    n.sharedHolders.erase(handle);
    return kStatusSuccess;
  }
  // Leaves the caller out of the count: for handle 3, holders {3} give 1 > 1, false, while {3, 5}
  // give 2 > 1 and {5} gives 1 > 0, both true.
  bool othersShared = n.sharedHolders.size() > (n.sharedHolders.count(handle) ? 1u : 0u);
  if (op & kLockExclusive) {
    // The fake never waits: a lock held elsewhere answers "would block" either way.
    if ((n.lockOwner && n.lockOwner != handle) || othersShared) return kStatusOpWouldBlock;
    // Turns the handle's own shared lock into an exclusive one, so it is never recorded as both.
    n.sharedHolders.erase(handle);
    n.lockOwner = handle;
    return kStatusSuccess;
  }
  if (op & kLockShared) {
    if (n.lockOwner && n.lockOwner != handle) return kStatusOpWouldBlock;
    // Asking for a shared lock while holding the exclusive one downgrades it, which lets other
    // handles share the file.
    if (n.lockOwner == handle) n.lockOwner = 0;
    n.sharedHolders.insert(handle);
    return kStatusSuccess;
  }
  return kStatusInvalidArg;
}

AfcPairs MemoryAfcFs::deviceInfo() {
  std::lock_guard lock(mu_);
  return {
      {std::string(kInfoModel), model_},
      {std::string(kInfoTotalBytes), std::to_string(total_)},
      {std::string(kInfoFreeBytes), std::to_string(free_)},
      {std::string(kInfoBlockSize), std::to_string(blockSize_)},
  };
}

}  // namespace tovrax::fakes
