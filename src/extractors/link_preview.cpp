#include "extractors/link_preview.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "export/names.h"
#include "extractors/callbacks.h"
#include "extractors/messages_protocol.h"
#include "plist/plist.h"

namespace tovrax::extractors {
namespace {

using plist::Value;
using plist::ValuePtr;

constexpr int kResolveDepth = 24;  // deeper values resolve to none
constexpr int kIndexDepth = 12;

std::string trimmed(std::string_view s) { return std::string(exporter::trimSpace(s)); }

class Resolver {
 public:
  explicit Resolver(const std::vector<ValuePtr>& objects) : objects_(objects) {}

  ValuePtr resolve(const ValuePtr& v, int depth) {
    if (depth > kResolveDepth || !v) return nullptr;
    if (v->isUid()) {
      uint64_t n = v->bits();
      if (n == 0 || n >= objects_.size()) return nullptr;
      // Each object is resolved once: an archive whose objects name each other many times over
      // would otherwise expand into an exponential tree. One still being resolved is a cycle.
      if (auto it = done_.find(n); it != done_.end()) return it->second;
      if (!active_.insert(n).second) return nullptr;
      ValuePtr r = resolve(objects_[n], depth + 1);
      active_.erase(n);
      done_[n] = r;
      return r;
    }
    if (v->isString()) {
      if (v->str() == sms::kArchiveNull) return nullptr;
      return v;
    }
    if (v->isDict()) {
      ValuePtr keys = v->get(sms::kArchiveKeys);
      ValuePtr objs = v->get(sms::kArchiveObjects);
      if (keys && keys->isArray()) {
        std::vector<std::string> outKeys;
        std::vector<ValuePtr> outValues;
        const auto& ks = keys->items();
        for (size_t i = 0; i < ks.size(); i++) {
          ValuePtr k = resolve(ks[i], depth + 1);
          if (!k || !k->isString() || k->str().empty()) continue;
          if (!objs || !objs->isArray() || i >= objs->items().size()) continue;
          outKeys.push_back(k->str());
          outValues.push_back(resolve(objs->items()[i], depth + 1));
        }
        return Value::dict(std::move(outKeys), std::move(outValues));
      }
      if (objs && objs->isArray()) return resolve(objs, depth + 1);
      std::vector<std::string> outKeys;
      std::vector<ValuePtr> outValues;
      for (size_t i = 0; i < v->keys().size(); i++) {
        if (v->keys()[i] == sms::kArchiveClass) continue;
        outKeys.push_back(v->keys()[i]);
        outValues.push_back(resolve(v->values()[i], depth + 1));
      }
      return Value::dict(std::move(outKeys), std::move(outValues));
    }
    if (v->isArray()) {
      std::vector<ValuePtr> out;
      out.reserve(v->items().size());
      for (const auto& e : v->items()) out.push_back(resolve(e, depth + 1));
      return Value::array(std::move(out));
    }
    return v;
  }

 private:
  const std::vector<ValuePtr>& objects_;
  std::unordered_map<uint64_t, ValuePtr> done_;
  std::unordered_set<uint64_t> active_;
};

ValuePtr dictMember(const ValuePtr& d, std::string_view key) {
  if (!d || !d->isDict()) return nullptr;
  ValuePtr v = d->get(key);
  return v && v->isDict() ? v : nullptr;
}

std::string textMember(const ValuePtr& d, std::string_view key) {
  if (!d || !d->isDict()) return {};
  ValuePtr v = d->get(key);
  return v && v->isString() ? trimmed(v->str()) : std::string();
}

int64_t attachmentIndexOf(const ValuePtr& d) {
  if (!d || !d->isDict()) return -1;
  ValuePtr v = d->get(sms::kAttachmentIndex);
  if (!v) return -1;
  if (v->isInteger()) return static_cast<int64_t>(v->bits());
  if (v->isReal()) {
    double r = std::trunc(v->realValue());
    if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18) return -1;
    return static_cast<int64_t>(r);
  }
  return -1;
}

// The resolved tree can share nodes; each node is walked once, so shared objects stay cheap.
void collectIndexes(const ValuePtr& v, int depth, std::vector<int64_t>& out, std::unordered_set<const Value*>& seen) {
  if (depth > kIndexDepth || !v) return;
  if (!v->isDict() && !v->isArray()) return;
  if (!seen.insert(v.get()).second) return;
  if (v->isDict()) {
    if (int64_t i = attachmentIndexOf(v); i >= 0) out.push_back(i);
    for (const auto& m : v->values()) collectIndexes(m, depth + 1, out, seen);
  } else {
    for (const auto& e : v->items()) collectIndexes(e, depth + 1, out, seen);
  }
}

}  // namespace

ValuePtr decodeKeyedArchive(ByteView bytes) {
  if (bytes.empty()) return nullptr;
  ValuePtr doc;
  auto [format, st] = plist::DecodePlistBytes(bytes, doc);
  if (!st || !doc || !doc->isDict()) return nullptr;
  ValuePtr top = doc->get("$top");
  ValuePtr objects = doc->get("$objects");
  if (!top || !top->isDict() || !objects || !objects->isArray() || objects->items().empty()) return nullptr;
  Resolver r(objects->items());
  return r.resolve(top->get("root"), 0);
}

std::optional<LinkPreview> linkPreviewFromPayload(ByteView payload) {
  ValuePtr root = decodeKeyedArchive(payload);
  ValuePtr meta = dictMember(root, sms::kRichLinkMetadata);
  if (!meta) return std::nullopt;
  LinkPreview p;
  p.url = textMember(dictMember(meta, sms::kOriginalURL), sms::kURLText);
  if (p.url.empty()) p.url = textMember(dictMember(meta, "URL"), sms::kURLText);
  ValuePtr spec = dictMember(meta, sms::kSpecialization);
  p.title = textMember(spec, "name");
  if (p.title.empty()) p.title = textMember(meta, "title");
  for (std::string_view k : {sms::kSubtitle, std::string_view("artist"), std::string_view("album")}) {
    if (!p.subtitle.empty()) break;
    p.subtitle = textMember(spec, k);
  }
  p.service = serviceNameOfURL(p.url);
  const ValuePtr icons[] = {dictMember(spec, "artwork"), dictMember(meta, "icon"), dictMember(spec, "icon"),
                            dictMember(meta, "image")};
  for (const auto& d : icons) {
    if (int64_t i = attachmentIndexOf(d); i >= 0) {
      p.iconIndex = i;
      break;
    }
  }
  std::unordered_set<const Value*> seen;
  collectIndexes(meta, 0, p.cardIndexes, seen);
  if (p.title.empty() && p.url.empty()) return std::nullopt;
  return p;
}

std::string richTitleFromPayload(ByteView payload) {
  ValuePtr root = decodeKeyedArchive(payload);
  if (!root) return {};
  static constexpr std::string_view keys[] = {"title", "ldtext", "caption"};
  return findStringByKeys(root, keys);
}

std::string serviceNameOfURL(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url = url.substr(p + 3);
  if (auto p = url.find_first_of("/?#"); p != std::string_view::npos) url = url.substr(0, p);
  std::string host = trimmed(url);
  if (host.starts_with("www.")) host.erase(0, 4);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& h : sms::kServiceHosts)
    if (host == h.host) return std::string(h.name);
  return host;
}

}  // namespace tovrax::extractors
