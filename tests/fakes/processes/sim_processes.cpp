/*
 * Keeps the processes of a simulated device in one vector guarded by a mutex. Launching and
 * seeding append entries, while killing just stamps an end time that the listing calls compare
 * with the system clock. Ended entries stay in the vector and are filtered out on reading. The
 * lookup at the end gives callers that name the same device one shared table.
 */
#include "fakes/processes/sim_processes.h"

#include <algorithm>
#include <map>

namespace tovrax::fakes {

std::string reportedAppPath(const std::string& bundlePath, const std::string& executable) {
  std::string p = bundlePath;
  // "/private/" has nine characters and eight go, so the second slash stays: "/private/var/a.app"
  // becomes "/var/a.app".
  if (p.starts_with("/private/")) p.erase(0, 8);
  return p + "/" + executable;
}

SimProcessTable::SimProcessTable() {
  procs_.push_back({1, "launchd", false, "", "", std::nullopt});
  // The built-in apps get pids 390 and 395, below the 400 where launch starts counting.
  procs_.push_back({kFirstLaunchPid - 10, "SpringBoard", true, "/System/Library/CoreServices/SpringBoard.app", "",
                    std::nullopt});
  procs_.push_back({kFirstLaunchPid - 5, "MobileSafari", true, "/Applications/MobileSafari.app", "", std::nullopt});
}

void SimProcessTable::setResolver(std::function<std::optional<SimLaunchTarget>(const std::string&)> r) {
  std::lock_guard lock(mu_);
  resolver_ = std::move(r);
}

SimProc SimProcessTable::make(const std::string& bundleId, uint64_t pid, const SimLaunchTarget& t) const {
  return {pid, t.executable, true, reportedAppPath(t.bundlePath, t.executable), bundleId, std::nullopt};
}

std::optional<uint64_t> SimProcessTable::launch(const std::string& bundleId) {
  if (bundleId.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::optional<SimLaunchTarget> target;
  if (resolver_) {
    // The resolver runs with mu_ held, so it must not call back into this table.
    target = resolver_(bundleId);
    if (!target) return std::nullopt;
  } else {
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole id becomes the name;
    // "com.example.notes" gives "notes".
    std::string name = bundleId.substr(bundleId.rfind('.') + 1);
    target = SimLaunchTarget{name, "/private/var/containers/Bundle/Application/" + name + ".app"};
  }
  uint64_t pid = nextPid_++;
  procs_.push_back(make(bundleId, pid, *target));
  return pid;
}

// nextPid_ does not move here, so the pid should lie outside the range launch hands out. An id
// that does not resolve adds nothing.
void SimProcessTable::seed(const std::string& bundleId, uint64_t pid) {
  std::lock_guard lock(mu_);
  auto target = resolver_ ? resolver_(bundleId) : std::nullopt;
  if (target) procs_.push_back(make(bundleId, pid, *target));
}

bool SimProcessTable::kill(uint64_t pid) {
  std::lock_guard lock(mu_);
  auto now = systemClock().now();
  for (auto& p : procs_)
    if (p.pid == pid && (!p.goneAt || *p.goneAt > now)) {
      // A second kill within the delay still returns true but keeps the first end time.
      if (!p.goneAt) p.goneAt = now + kExitDelay;
      return true;
    }
  return false;
}

std::vector<SimProc> SimProcessTable::list() const {
  std::lock_guard lock(mu_);
  auto now = systemClock().now();
  std::vector<SimProc> out;
  for (const auto& p : procs_)
    if (!p.goneAt || *p.goneAt > now) out.push_back(p);
  return out;
}

std::vector<SimProc> SimProcessTable::apps() const {
  auto all = list();
  // A killed app drops out here at once, though list still shows it until its end time.
  std::erase_if(all, [](const SimProc& p) { return p.bundleId.empty() || p.goneAt; });
  return all;
}

std::shared_ptr<SimProcessTable> processTableFor(const FakeDevice& device) {
  static std::mutex mu;
  static std::map<const FakeDevice*, std::weak_ptr<SimProcessTable>> tables;
  std::lock_guard lock(mu);
  auto& slot = tables[&device];
  // The map holds weak pointers, so a table lives as long as some caller keeps it; after that a
  // new one starts again at pid 400.
  if (auto t = slot.lock()) return t;
  auto t = std::make_shared<SimProcessTable>();
  slot = t;
  return t;
}

}  // namespace tovrax::fakes
