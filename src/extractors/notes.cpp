#include "extractors/notes.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <system_error>

#include "base/text.h"
#include "db/sqlite.h"
#include "extractors/callbacks.h"
#include "export/dataurl.h"
#include "extractors/notes_protocol.h"
#include "readers/frame.h"

namespace tovrax::extractors {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDeviceEpoch = 978307200;

fs::path containerPath(const fs::path& root) { return root / "Apps" / std::string(notes::kContainer); }

bool fileExists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The sub-folders of a folder, sorted by name (the order a shell pattern lists them).
std::vector<fs::path> sortedFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// True when the path, with links resolved, stays inside the container: a link placed in the tree
// must not lead a read elsewhere.
bool insideContainer(const fs::path& container, const fs::path& p) {
  std::error_code ec;
  fs::path base = fs::canonical(container, ec);
  if (ec) return false;
  fs::path real = fs::canonical(p, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

std::string largestExistingFile(const fs::path& container, const std::vector<fs::path>& paths) {
  std::string best;
  uintmax_t bestSize = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || !insideContainer(container, p)) continue;
    uintmax_t size = fs::file_size(p, ec);
    if (ec) continue;
    if (best.empty() || size > bestSize) {
      best = p.string();
      bestSize = size;
    }
  }
  return best;
}

// Candidates named like the attachment's file in every account's Media/<media id> folder (or
// every Media folder when the media id is empty).
std::vector<fs::path> mediaCandidates(const fs::path& root, const NoteAttachment& a) {
  std::vector<fs::path> out;
  for (const auto& account : sortedFolders(containerPath(root) / std::string(notes::kAccountsFolder))) {
    fs::path dir = account / std::string(notes::kMediaFolder);
    if (!a.mediaID.empty()) dir /= a.mediaID;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (auto& f : collectNamedFiles(dir, lower(a.filename))) out.push_back(std::move(f));
  }
  return out;
}

// Pictures in a preview folder named after the attachment: entries whose name begins with the
// identifier, literally; a matching folder contributes the pictures inside it.
std::vector<fs::path> previewCandidates(const fs::path& root, std::string_view folder, const std::string& id) {
  std::vector<fs::path> out;
  for (const auto& account : sortedFolders(containerPath(root) / std::string(notes::kAccountsFolder))) {
    std::vector<fs::path> matches;
    std::error_code ec;
    for (fs::directory_iterator it(account / std::string(folder), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(id)) matches.push_back(it->path());
    std::sort(matches.begin(), matches.end());
    for (const auto& m : matches) {
      std::error_code e2;
      if (fs::is_directory(m, e2)) {
        for (auto& f : collectImageFiles(m)) out.push_back(std::move(f));
      } else if (fs::is_regular_file(m, e2) && !imageMimeByExt(m.string()).empty()) {
        out.push_back(m);
      }
    }
  }
  return out;
}

// Steps through every row; a failed step is the answer.
Status eachRow(db::Statement& st, const std::function<void(const db::Statement&)>& row) {
  while (true) {
    bool more = TRY(st.step());
    if (!more) return ok();
    row(st);
  }
}

NoteAttachments queryNoteAttachmentRows(db::Database& d) {
  for (auto sql : notes::kAttachmentQueries) {
    auto st = d.prepare(sql);
    if (!st) continue;
    NoteAttachments rows;
    auto done = eachRow(*st, [&](const db::Statement& r) {
      NoteAttachment a{r.text(1), r.text(2), r.text(3), r.text(4), std::nullopt};
      Bytes data = r.blob(5);
      if (a.uti == notes::kTableUTI && !data.empty()) a.table = parseNoteTable(data);
      if (a.uti == notes::kTextTableUTI && !a.table) a.table = noteTextTable(a.text);
      rows[r.text(0)] = std::move(a);
    });
    if (done) return rows;
  }
  return {};
}

Result<std::vector<BackupNote>> queryNotes(const fs::path& path, const fs::path& root, bool withBody, int64_t id) {
  db::Database d = TRY(db::openSQLiteReadOnly(path, root));
  NoteAttachments attachments;
  if (withBody) attachments = queryNoteAttachmentRows(d);
  Error last("no note query");
  for (auto sql : notes::kNoteQueries) {
    auto st = d.prepare(sql);
    if (!st) {
      last = std::move(st).error();
      continue;
    }
    if (auto b = st->bind(1, id); !b) {
      last = std::move(b).error();
      continue;
    }
    std::vector<BackupNote> out;
    auto done = eachRow(*st, [&](const db::Statement& r) {
      // NULL columns read as empty text and 0: a note without a title or snippet is still a note.
      BackupNote n;
      n.id = r.int64(0);
      n.title = r.text(1);
      n.snippet = r.text(2);
      n.modified = noteUnixTime(r.real(3));
      if (withBody) {
        Bytes body = r.blob(4);
        n.body = notePlainText(body);
        n.segments = noteProtoToSegments(body, attachments);
        n.html = renderNoteHTML(root, n, &attachments);
      }
      out.push_back(std::move(n));
    });
    if (done) return out;
    last = std::move(done).error();
  }
  return fail(std::move(last));
}

Result<std::vector<BackupNote>> queryLegacyNotes(const fs::path& root, bool withBody, int64_t id) {
  fs::path path = legacyNotesPath(root);
  if (auto st = readers::databasePresent(path); !st) {
    if (st.error().is(readers::errNoDatabase)) return std::vector<BackupNote>{};
    return fail(std::move(st).error());
  }
  db::Database d = TRY(db::openSQLiteReadOnly(path, root));
  static constexpr std::string_view marker[] = {notes::kLegacyUnreadable};
  Error last("no note query");
  for (auto sql : notes::kLegacyQueries) {
    auto st = d.prepare(sql);
    if (!st) {
      last = std::move(st).error();
    } else {
      std::vector<BackupNote> out;
      auto done = eachRow(*st, [&](const db::Statement& r) {
        BackupNote n;
        n.id = r.int64(0);
        if (id > 0 && n.id != id) return;
        n.title = r.text(1);
        n.snippet = r.text(2);
        n.modified = noteUnixTime(r.real(3));
        if (withBody) {
          n.body = n.snippet;
          n.html = renderNoteHTML(root, n, nullptr);
        }
        out.push_back(std::move(n));
      });
      if (done) return out;
      last = std::move(done).error();
    }
    if (readers::errorHasPhrase(last, marker)) return std::vector<BackupNote>{};
  }
  return fail(std::move(last));
}

}  // namespace

fs::path noteStorePath(const fs::path& root) { return containerPath(root) / std::string(notes::kNoteStore); }
fs::path legacyNotesPath(const fs::path& root) {
  return root / "var" / "mobile" / "Library" / "Notes" / std::string(notes::kLegacyStore);
}

int64_t noteUnixTime(double deviceSeconds) {
  if (!std::isfinite(deviceSeconds) || std::fabs(deviceSeconds) > 1e15) return kDeviceEpoch;
  return static_cast<int64_t>(std::trunc(deviceSeconds)) + kDeviceEpoch;
}

Result<std::vector<BackupNote>> loadBackupNotes(const fs::path& root, bool withBody, int64_t id) {
  fs::path current = noteStorePath(root);
  if (fileExists(current)) {
    auto notes = queryNotes(current, root, withBody, id);
    if (notes) return notes;
    // A store of another schema gives way to the older database; one that cannot be read at all
    // (a folder in its place, a damaged file) is answered, never hidden behind the older notes.
    if (!readers::errorHasPhrase(notes.error(), readers::kMissingSchema)) return fail(wrap("read notes", std::move(notes).error()));
  }
  return queryLegacyNotes(root, withBody, id);
}

std::optional<NoteAttachments> loadNoteAttachments(const fs::path& root) {
  fs::path current = noteStorePath(root);
  if (!fileExists(current)) return std::nullopt;
  auto d = db::openSQLiteReadOnly(current, root);
  if (!d) return std::nullopt;
  return queryNoteAttachmentRows(*d);
}

bool safeNoteName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string findNoteMediaFile(const fs::path& root, const NoteAttachments* attachments, const std::string& attachmentID) {
  if (!attachments) return "";
  auto it = attachments->find(attachmentID);
  if (it == attachments->end()) return "";
  const NoteAttachment& a = it->second;
  if (!safeNoteName(a.mediaID) || !safeNoteName(a.filename)) return "";
  return largestExistingFile(containerPath(root), mediaCandidates(root, a));
}

std::string noteMediaDataURL(const fs::path& root, const std::string& attachmentID, const NoteAttachments* attachments) {
  if (!safeNoteName(attachmentID)) return "";
  fs::path container = containerPath(root);
  for (auto folder : {notes::kPreviewFolder, notes::kFallbackFolder}) {
    std::string best = largestExistingFile(container, previewCandidates(root, folder, attachmentID));
    if (best.empty()) continue;
    if (std::string url = exporter::imageFileDataURL(root, best); !url.empty()) return url;
  }
  if (!attachments) return "";
  auto it = attachments->find(attachmentID);
  if (it == attachments->end() || !safeNoteName(it->second.filename)) return "";
  if (!it->second.mediaID.empty() && !safeNoteName(it->second.mediaID)) return "";
  std::string best = largestExistingFile(container, mediaCandidates(root, it->second));
  return best.empty() ? "" : exporter::imageFileDataURL(root, best);
}

}  // namespace tovrax::extractors
