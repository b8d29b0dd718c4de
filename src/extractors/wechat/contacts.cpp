// Contacts of one account, their avatar pictures on disk, and head images from the app's servers.
#include <re2/re2.h>

#include <algorithm>

#include "base/context.h"
#include "base/files.h"
#include "extractors/callbacks.h"
#include "base/text.h"
#include "export/dataurl.h"
#include "export/sniff.h"
#include "extractors/wechat/text_internal.h"
#include "extractors/wechat/wechat.h"
#include "extractors/wechat/wechat_protocol.h"
#include "net/http.h"
#include "tables/tables.h"

namespace tovrax::extractors::wechat {
namespace {

using text::lower;

bool readVarint(ByteView d, size_t& pos, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; i++) {
    if (pos >= d.size()) return false;
    uint8_t b = d[pos++];
    out |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Whole files become data URLs only up to this size; a larger one shows no picture.
Result<Bytes> readCapped(const fs::path& root, const fs::path& path) {
  return readTreeFile(root, path, proto::kMaxDataURLFile);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

}  // namespace

ProtoFields parseProtoStringFields(ByteView d) {
  ProtoFields f;
  size_t pos = 0;
  while (pos < d.size()) {
    uint64_t key = 0;
    if (!readVarint(d, pos, key)) break;
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {
        uint64_t v = 0;
        if (!readVarint(d, pos, v)) return f;
        f.varints.emplace(field, v);
        break;
      }
      case 1:
        if (d.size() - pos < 8) return f;
        pos += 8;
        break;
      case 2: {
        uint64_t n = 0;
        if (!readVarint(d, pos, n) || d.size() - pos < n) return f;
        f.texts.emplace(field, std::string(reinterpret_cast<const char*>(d.data() + pos), size_t(n)));
        pos += size_t(n);
        break;
      }
      case 5:
        if (d.size() - pos < 4) return f;
        pos += 4;
        break;
      default:
        return f;
    }
  }
  return f;
}

NameFields contactNameFields(ByteView blob) {
  auto f = parseProtoStringFields(blob);
  auto get = [&](uint64_t n) { return f.texts.count(n) ? trimSpace(f.texts[n]) : std::string(); };
  return {get(1), get(2), get(3)};
}

std::string contactPhoneNumbers(ByteView blob) {
  auto f = parseProtoStringFields(blob);
  auto it = f.texts.find(11);
  if (it == f.texts.end()) return {};
  std::string out;
  const std::string& text = it->second;
  re2::StringPiece m;
  for (size_t pos = 0; pos <= text.size() &&
                       tables::contactPhonePattern().Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    if (!out.empty()) out += ", ";
    out.append(m.data(), m.size());
    size_t end = size_t(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

std::string contactHeadImageURL(ByteView blob) {
  auto f = parseProtoStringFields(blob);
  for (uint64_t n : {2, 3}) {
    auto it = f.texts.find(n);
    if (it == f.texts.end()) continue;
    std::string t = trimSpace(it->second);
    if (t.starts_with("http")) return t;
  }
  return {};
}

// ---- Avatars ----

MediaResolver::MediaResolver(const fs::path& accountDir, std::string accountId)
    : base_(grandParentDir(accountDir)), accountId_(std::move(accountId)) {
  avatarDir_ = base_ / std::string(proto::kShareDir) / accountId_ / std::string(proto::kSessionDir) /
               std::string(proto::kHeadImgDir);
}

std::vector<fs::path> avatarDirCandidates(const fs::path& base, std::string_view accountId) {
  fs::path share = base / std::string(proto::kShareDir);
  auto headImg = [](const fs::path& d) {
    return d / std::string(proto::kSessionDir) / std::string(proto::kHeadImgDir);
  };
  std::vector<fs::path> out;
  if (fs::path own = headImg(share / std::string(accountId)); isDir(own)) out.push_back(own);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(share, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n == accountId) continue;
    fs::path c = headImg(share / n);
    if (isDir(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

void MediaResolver::buildIndex() {
  if (indexed_) return;
  indexed_ = true;
  index_.clear();
  for (const auto& dir : avatarDirCandidates(base_, accountId_)) {
    if (dir == avatarDir_) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec)) continue;
      std::string name = it->path().filename().string();
      auto dot = name.rfind('.');
      if (dot == std::string::npos || lower(name.substr(dot)) != proto::kAvatarExt) continue;
      index_.emplace(name, it->path().string());
    }
  }
}

std::string MediaResolver::findAvatarFile(const std::string& name) {
  if (name.empty()) return {};
  // A bare file name only: the name comes from a digest or the folder's own id.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
  if (fs::path p = avatarDir_ / name; isFile(p)) return p.string();
  buildIndex();
  auto it = index_.find(name);
  return it == index_.end() ? std::string() : it->second;
}

std::pair<Bytes, std::string> MediaResolver::avatarFileBytes(const std::string& name) {
  std::string path = findAvatarFile(name);
  if (path.empty()) return {};
  auto data = readCapped(base_, path);
  if (!data || data->empty()) return {};
  if (!exporter::sniffContentType(*data).starts_with("image/")) return {};
  std::string ext = exporter::imageExtFromContent(*data);
  return {std::move(*data), std::move(ext)};
}

std::string MediaResolver::avatarFileDataURL(const std::string& name) {
  auto [data, ext] = avatarFileBytes(name);
  return data.empty() ? std::string() : exporter::bytesToDataURL(data);
}

std::string MediaResolver::userAvatarDataURL(std::string_view user) {
  if (user.empty()) return {};
  return avatarFileDataURL(md5Hex(user) + std::string(proto::kAvatarExt));
}
std::pair<Bytes, std::string> MediaResolver::userAvatarBytes(std::string_view user) {
  if (user.empty()) return {};
  return avatarFileBytes(md5Hex(user) + std::string(proto::kAvatarExt));
}
std::string MediaResolver::accountAvatarDataURL() {
  std::string url = avatarFileDataURL(accountId_ + std::string(proto::kAvatarExt));
  return url.empty() ? userAvatarDataURL(accountId_) : url;
}

std::string userAvatar(const fs::path& accountDir, const std::string& accountId, std::string_view user) {
  MediaResolver r(accountDir, accountId);
  return r.userAvatarDataURL(user);
}
std::string accountAvatar(const fs::path& accountDir, const std::string& accountId) {
  MediaResolver r(accountDir, accountId);
  return r.accountAvatarDataURL();
}

// ---- Contacts ----

ContactsResult queryContacts(const fs::path& accountDir, const std::string& accountId, MediaResolver* resolver) {
  std::optional<MediaResolver> own;
  if (!resolver) resolver = &own.emplace(accountDir, accountId);
  ContactsResult out;
  auto q = text::openQuery(accountDir, contactDBPath(accountDir), proto::kContactsQuery);
  if (!q) {
    out.status = fail(std::move(q).error());
    return out;
  }
  if (!*q) return out;
  db::Statement* st = &(*q)->statement;
  auto& list = out.contacts.list;
  while (true) {
    auto more = st->step();
    if (!more) {
      out.status = fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    Contact c;
    c.username = st->text(0);
    c.type = st->int64(1);
    c.typeExt = st->int64(2);
    auto names = contactNameFields(st->blob(3));
    c.nickName = names.nickName;
    c.alias = names.alias;
    c.remark = names.remark;
    c.displayName = !c.remark.empty() ? c.remark : !c.nickName.empty() ? c.nickName : c.username;
    c.phone = contactPhoneNumbers(st->blob(4));
    auto add = parseProtoStringFields(st->blob(5));
    if (auto it = add.varints.find(7); it != add.varints.end()) c.addTime = int64_t(it->second);
    c.avatarDataURL = resolver->userAvatarDataURL(c.username);
    if (c.avatarDataURL.empty()) c.headImgURL = contactHeadImageURL(st->blob(6));
    list.push_back(c);
    out.contacts.byName[c.username] = std::move(c);
  }
  std::stable_sort(list.begin(), list.end(), byContactTypeAndName);
  return out;
}

bool isChatRoom(std::string_view user) { return lower(user).ends_with(tables::weChatChatRoomSuffix); }

bool isPersonContact(const Contact& c) {
  std::string u = lower(c.username);
  return !u.empty() && (c.type & 1) && !u.starts_with(tables::weChatOfficialAccountPrefix) &&
         !u.ends_with(tables::weChatChatRoomSuffix) && !tables::chatSystemAccounts().count(u);
}

std::vector<Contact> filterPersonContacts(const std::vector<Contact>& list) {
  std::vector<Contact> out;
  for (const auto& c : list)
    if (isPersonContact(c)) out.push_back(c);
  return out;
}

std::unordered_map<std::string, std::string> contactNames(const fs::path& accountDir) {
  std::unordered_map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(contactDBPath(accountDir), ec)) return out;
  auto d = openSQLite(accountDir, contactDBPath(accountDir));
  if (!d) return out;
  auto st = d->prepare(proto::kContactNamesQuery);
  if (!st) return out;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    std::string user = st->text(0);
    auto n = contactNameFields(st->blob(1));
    std::string name = !n.remark.empty() ? n.remark : n.nickName;
    if (!name.empty() && name != user) out[user] = name;
  }
  return out;
}

std::string contactHeadImageURLFor(const fs::path& accountDir, std::string_view user) {
  std::error_code ec;
  if (!fs::exists(contactDBPath(accountDir), ec)) return {};
  auto d = openSQLite(accountDir, contactDBPath(accountDir));
  if (!d) return {};
  auto st = d->prepare(proto::kHeadImageQuery);
  if (!st || !st->bind(1, user)) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  return contactHeadImageURL(st->blob(0));
}

// ---- Download ----

bool hostAllowed(std::string_view host, const std::vector<std::string>& suffixes) {
  std::string h = lower(host);
  for (const auto& s : suffixes) {
    std::string suf = lower(s);
    if (suf.empty()) continue;
    if (h == suf || (h.size() > suf.size() && h.ends_with(suf) && h[h.size() - suf.size() - 1] == '.')) return true;
  }
  return false;
}

Result<std::string> fetchImageAsDataURL(std::string_view address, const FetchOptions& options) {
  std::vector<std::string> suffixes = options.hostSuffixes;
  if (suffixes.empty())
    for (auto s : proto::kImageHostSuffixes) suffixes.emplace_back(s);
  std::string url = trimSpace(address);
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
  if (scheme != "https" && scheme != "http") return fail(Error("wechat: head image address is not https"));
  std::string host = net::urlHost(url);
  if (host.starts_with("[")) host = host.substr(1, host.size() >= 2 ? host.size() - 2 : 0);
  if (host.empty()) return fail(Error("wechat: head image address is not https"));
  if (!hostAllowed(host, suffixes)) return fail(Error("wechat: head image host not allowed: " + host));
  // The app stores most addresses as http; its servers answer the same path over https, and
  // nothing is ever asked in the clear.
  if (scheme == "http") url = "https" + url.substr(colon);
  net::Options opts;
  opts.timeout = options.timeout;
  opts.maxRedirects = 0;
  opts.maxBody = proto::kMaxFetchedImage;
  opts.truncateBody = false;
  opts.caFile = options.caFile;
  net::Request req;
  req.url = url;
  auto reply = net::fetch(Context::background(), opts, req);
  if (!reply) {
    if (reply.error().is(net::errBodyTooLarge)) return fail(Error("wechat: head image larger than 4 MiB"));
    return fail(std::move(reply).error());
  }
  if (reply->status() != 200)
    return fail(Error("wechat: head image download answered status " + std::to_string(reply->status())));
  if (reply->body.empty()) return fail(Error("wechat: head image download gave no data"));
  if (!exporter::sniffContentType(reply->body).starts_with("image/"))
    return fail(Error("wechat: head image download is not an image"));
  return exporter::bytesToDataURL(reply->body);
}

}  // namespace tovrax::extractors::wechat
