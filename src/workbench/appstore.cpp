#include "workbench/appstore.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "app/datadirs.h"
#include "app/entry.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace tovrax::workbench {

namespace {

struct Store {
  std::mutex mu;  // the cache map, its path and its file
  bool loaded = false;
  std::string path;
  std::map<std::string, AppStoreCacheEntry> entries;
};
Store& store() {
  static Store s;
  return s;
}

std::mutex gCountryMu;
std::string gCountry = "cn";

std::mutex gBackoffMu;
int64_t gBackoffUntil = 0;

std::mutex gClientMu;
HttpClient gClient;
std::function<int64_t()> gNow;

int64_t nowSeconds() {
  std::function<int64_t()> f;
  {
    std::lock_guard lock(gClientMu);
    f = gNow;
  }
  return f ? f() : static_cast<int64_t>(std::time(nullptr));
}

HttpClient client() {
  std::lock_guard lock(gClientMu);
  return gClient;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string endpoint() {
  if (const char* e = std::getenv(kAppStoreUrlEnv); e && *e) return e;
  std::string s = app::settings().getString(kAppStoreUrlSetting);
  return s.empty() ? std::string(kAppStoreDefaultUrl) : s;
}

void loadCache(Store& s) {
  if (s.loaded) return;
  if (s.path.empty()) {
    // No data directory yet: answers stay in memory until there is one.
    if (app::dataDir().empty()) return;
    s.path = joinPath(app::powerLogDataDir(), kAppStoreCacheFile);
  }
  s.loaded = true;
  auto text = readTextFile(s.path, kMaxRemoteBody * 4);
  if (!text) return;
  auto j = json::parse(*text);
  if (!j) return;
  auto m = json::decode<std::map<std::string, AppStoreCacheEntry>>(*j);
  if (m) s.entries = std::move(*m);
}

void saveCache(Store& s) {
  if (s.path.empty()) return;
  std::string text = json::encode(s.entries).dump();
  auto dir = std::filesystem::path(s.path).parent_path();
  if (!ensureDir(dir, 0755)) return;
  (void)writeFileAtomic(s.path, std::string_view(text), 0644);
}

struct Reply {
  std::string bundleId, trackName, artworkUrl512, artworkUrl100, artworkUrl60;
  static constexpr auto fields() {
    return std::tuple{rec::field("bundleId", &Reply::bundleId), rec::field("trackName", &Reply::trackName),
                      rec::field("artworkUrl512", &Reply::artworkUrl512),
                      rec::field("artworkUrl100", &Reply::artworkUrl100),
                      rec::field("artworkUrl60", &Reply::artworkUrl60)};
  }
};
struct LookupReply {
  std::vector<Reply> results;
  static constexpr auto fields() { return std::tuple{rec::field("results", &LookupReply::results)}; }
};

void queryAppStoreCountry(const std::vector<std::string>& ids, const std::string& country,
                          std::map<std::string, AppStoreHit>& hits, std::set<std::string>& failed) {
  for (size_t start = 0; start < ids.size(); start += 20) {
    std::vector<std::string> batch(ids.begin() + start, ids.begin() + std::min(ids.size(), start + 20));
    if (appStoreInBackoff()) {
      for (size_t i = start; i < ids.size(); ++i) failed.insert(ids[i]);
      return;
    }
    std::string joined;
    for (const auto& id : batch) joined += (joined.empty() ? "" : ",") + id;
    std::string url = endpoint();
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += formEncode({{"bundleId", joined}, {"country", country}, {"entity", "software"}});
    HttpRequest req;
    req.url = url;
    auto reply = httpExchange(client(), req);
    if (!reply) {
      if (reply.error().is(errTransport)) startAppStoreBackoff();
      log::warn("App Store lookup failed", {{"error", reply.error()}, {"count", batch.size()}});
      failed.insert(batch.begin(), batch.end());
      continue;
    }
    if (reply->status != 200) {
      failed.insert(batch.begin(), batch.end());
      continue;
    }
    auto j = json::parse(asText(reply->body));
    auto decoded = !j ? Result<LookupReply>(fail("not JSON")) : json::decode<LookupReply>(*j);
    if (!decoded) {
      failed.insert(batch.begin(), batch.end());
      continue;
    }
    for (const auto& r : decoded->results) {
      std::string key = lower(trim(r.bundleId));
      if (key.empty()) continue;
      std::string art = !r.artworkUrl512.empty() ? r.artworkUrl512 : !r.artworkUrl100.empty() ? r.artworkUrl100 : r.artworkUrl60;
      hits[key] = AppStoreHit{cleanAppName(r.trackName), art};
    }
  }
}

void queryAppStore(const std::vector<std::string>& ids, const std::string& country,
                   std::map<std::string, AppStoreHit>& hits, std::set<std::string>& failed) {
  if (appStoreInBackoff()) {
    failed.insert(ids.begin(), ids.end());
    return;
  }
  std::vector<std::string> remaining = ids;
  for (const auto& c : normalizeCountries({country, "cn", "us"})) {
    if (remaining.empty()) break;
    if (appStoreInBackoff()) {
      failed.insert(remaining.begin(), remaining.end());
      break;
    }
    std::map<std::string, AppStoreHit> h;
    queryAppStoreCountry(remaining, c, h, failed);
    std::vector<std::string> next;
    for (const auto& id : remaining) {
      if (auto it = h.find(id); it != h.end())
        hits[id] = it->second;
      else
        next.push_back(id);
    }
    remaining = std::move(next);
  }
}

}  // namespace

void setAppStoreCountry(const std::string& country) {
  if (trim(country).empty()) return;
  std::lock_guard lock(gCountryMu);
  gCountry = country;
}

std::string appStoreCountry() {
  std::lock_guard lock(gCountryMu);
  return gCountry;
}

bool appStoreInBackoff() {
  int64_t now = nowSeconds();
  std::lock_guard lock(gBackoffMu);
  return now < gBackoffUntil;
}

void startAppStoreBackoff() {
  int64_t now = nowSeconds();
  std::lock_guard lock(gBackoffMu);
  gBackoffUntil = now + 300;
}

void setAppStoreHttpClient(HttpClient c) {
  std::lock_guard lock(gClientMu);
  gClient = std::move(c);
}

void setAppStoreClock(std::function<int64_t()> f) {
  std::lock_guard lock(gClientMu);
  gNow = std::move(f);
}

void resetAppStoreForTest(const std::string& cachePath) {
  {
    auto& s = store();
    std::lock_guard lock(s.mu);
    s.loaded = false;
    s.path = cachePath;
    s.entries.clear();
  }
  std::lock_guard lock(gBackoffMu);
  gBackoffUntil = 0;
}

void withAppStoreCache(const std::function<void(std::map<std::string, AppStoreCacheEntry>&, bool& changed)>& fn) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  loadCache(s);
  bool changed = false;
  fn(s.entries, changed);
  if (changed) saveCache(s);
}

std::string cleanAppName(std::string_view title) {
  std::string s = trim(title);
  for (std::string_view sep : {" \xE2\x80\x93 ", " \xE2\x80\x94 ", " - ", "\xEF\xBC\x9A", " | ", " : "}) {
    auto pos = s.find(sep);
    if (pos != std::string::npos && pos > 0) s = trim(s.substr(0, pos));
  }
  return s;
}

std::vector<std::string> normalizeCountries(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    std::string n = lower(trim(c));
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(n);
  }
  return out;
}

std::string downloadArtworkDataUrl(const std::string& address) {
  // Artwork addresses come from a remote answer: never anything but https.
  if (!isHttpsUrl(address)) return "";
  HttpClient c = client();
  c.httpsOnly = true;
  c.maxBody = kMaxArtworkBytes;
  HttpRequest req;
  req.url = address;
  auto reply = httpExchange(c, req);
  if (!reply || reply->status != 200 || reply->body.empty()) return "";
  std::string type = reply->header("Content-Type");
  if (type.rfind("image/", 0) != 0) type = "image/png";
  return "data:" + type + ";base64," + base64Encode(reply->body);
}

std::map<std::string, AppStoreMeta> lookupAppStoreMeta(const std::vector<std::string>& ids, bool wantIcons,
                                                       const std::string& country) {
  std::map<std::string, AppStoreMeta> result;
  if (ids.empty()) return result;
  std::string cc = trim(country).empty() ? appStoreCountry() : country;
  std::vector<std::pair<std::string, std::string>> wanted;  // key, trimmed id
  for (const auto& id : ids) {
    std::string t = trim(id);
    if (t.empty()) continue;
    std::string key = lower(t);
    if (std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == key; })) continue;
    wanted.emplace_back(key, t);
  }
  if (wanted.empty()) return result;
  int64_t now = nowSeconds();
  std::vector<std::string> ask;
  withAppStoreCache([&](auto& entries, bool&) {
    for (const auto& [key, id] : wanted) {
      auto it = entries.find(key);
      if (it == entries.end() || (it->second.notFound && now - it->second.ts > kNotFoundTtlSeconds)) ask.push_back(key);
    }
  });
  if (!ask.empty()) {
    std::map<std::string, AppStoreHit> hits;
    std::set<std::string> failed;
    queryAppStore(ask, cc, hits, failed);
    withAppStoreCache([&](auto& entries, bool& changed) {
      for (const auto& key : ask) {
        if (auto h = hits.find(key); h != hits.end()) {
          entries[key] = AppStoreCacheEntry{h->second.Name, "", h->second.ArtworkURL, false, now};
        } else if (failed.count(key)) {
          continue;
        } else {
          entries[key] = AppStoreCacheEntry{"", "", "", true, now};
        }
      }
      changed = true;
    });
  }
  if (wantIcons) {
    std::vector<std::string> need;
    withAppStoreCache([&](auto& entries, bool&) {
      for (const auto& [key, id] : wanted)
        if (auto it = entries.find(key);
            it != entries.end() && !it->second.notFound && it->second.icon.empty() && !it->second.artUrl.empty())
          need.push_back(key);
    });
    // At most 6 downloads at a time; each worker frees its slot however it ends.
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, started = 0, finished = 0;
    bool changed = false;
    for (const auto& key : need) {
      std::string url;
      withAppStoreCache([&](auto& entries, bool&) {
        if (auto it = entries.find(key); it != entries.end()) url = it->second.artUrl;
      });
      if (url.empty()) continue;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return running < 6; });
        ++running;
        ++started;
      }
      app::goSafe("appStoreArtwork", [&, key, url] {
        struct Done {
          std::mutex& mu;
          std::condition_variable& cv;
          int& running;
          int& finished;
          ~Done() {
            std::lock_guard lock(mu);
            --running;
            ++finished;
            cv.notify_all();
          }
        } done{mu, cv, running, finished};
        std::string data = downloadArtworkDataUrl(url);
        if (data.empty()) return;
        withAppStoreCache([&](auto& entries, bool&) {
          if (auto it = entries.find(key); it != entries.end()) {
            it->second.icon = data;
            std::lock_guard lock(mu);
            changed = true;
          }
        });
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == started; });
    if (changed) {
      lock.unlock();
      withAppStoreCache([](auto&, bool& c) { c = true; });
    }
  }
  withAppStoreCache([&](auto& entries, bool&) {
    for (const auto& [key, id] : wanted)
      if (auto it = entries.find(key); it != entries.end() && !it->second.notFound)
        result[id] = AppStoreMeta{it->second.name, it->second.icon};
  });
  return result;
}

}  // namespace tovrax::workbench
