#include "extractors/link_preview.h"

#include <cmath>
#include <unordered_set>

#include "export/names.h"
#include "extractors/callbacks.h"
#include "extractors/messages_protocol.h"
#include "plist/archive.h"

namespace tovrax::extractors {
namespace {

using plist::Value;
using plist::ValuePtr;

constexpr int kResolveDepth = 24;  // deeper values resolve to none
constexpr int kIndexDepth = 12;

std::string trimmed(std::string_view s) { return std::string(exporter::trimSpace(s)); }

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

ValuePtr decodeKeyedArchive(ByteView bytes) { return plist::resolveKeyedArchive(bytes, kResolveDepth); }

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
