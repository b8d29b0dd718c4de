// A WhatsApp chat of many messages (one in twenty a picture) exported as a page with its media.
// In one run it times
//   page:     the export of the whole chat (read, render, pictures copied, page written),
//   baseline: the same rows read and one escaped line written per message,
// and prints the rate ratio page / baseline (goal >= 0.3). Then it runs the page export of 10,000
// and of the full count in child processes and prints their peak resident sizes (goal: the large
// one within 32 MiB of the small one).
//
//   bench_chat_export [messages]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/catalogue.h"
#include "base/files.h"
#include "bench/bench_check.h"
#include "export/dialogs.h"
#include "extractors/chat_export/chat_labels.h"
#include "extractors/chat_export/whatsapp_export.h"
#include "fakes/device/temp_dir.h"
#include "fakes/sampletree/phone.h"
#include "tables/tables.h"

namespace {

using namespace tovrax;
namespace fs = std::filesystem;
namespace ce = extractors::chatexport;
constexpr std::string_view kChat = "15550002222@s.whatsapp.net";

class FixedPath : public exporter::ExportDialogs {
 public:
  std::string path;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions&) override { return std::optional(path); }
};

// The tree of one chat of n messages; every twentieth is a picture, each its own file as in a
// real chat (the same small JPEG under its own name).
void writeChat(const fs::path& root, int n) {
  fs::path container = extractors::whatsapp::whatsAppAppsDir(root)[0];
  fs::path media = container / "Message/Media/p";
  bench::must(ensureDir(media), "media folder");
  const Bytes jpeg = sampletree::jpegImage(64, 48, 1);
  for (int i = 20; i <= n; i += 20) {
    FILE* f = std::fopen((media / ("IMG-" + std::to_string(i) + ".jpg")).c_str(), "wb");
    if (!f || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size() || std::fclose(f) != 0) bench::die("picture");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((container / "ChatStorage.sqlite").c_str(), &db) != SQLITE_OK) bench::die("open");
  std::string sql = "BEGIN;" + std::string(sampletree::sqlScript("whatsapp_chatstorage")) +
                    "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME, ZSESSIONTYPE) VALUES (1, '" +
                    std::string(kChat) + "', 'Anna', 0);";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) bench::die(sqlite3_errmsg(db));
  sqlite3_stmt *msg = nullptr, *item = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZTEXT, "
                     "ZMEDIAITEM) VALUES (?, 1, ?, ?, ?, ?, ?)",
                     -1, &msg, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (?, 'Media/p/IMG-' || ? || '.jpg')", -1, &item,
                     nullptr);
  for (int i = 1; i <= n; i++) {
    bool picture = i % 20 == 0;
    sqlite3_bind_int(msg, 1, i);
    sqlite3_bind_int(msg, 2, i % 3 == 0);
    sqlite3_bind_double(msg, 3, 700000000.0 + i);
    sqlite3_bind_int(msg, 4, picture ? 1 : 0);
    std::string text = "Message " + std::to_string(i) + " <with> some & text to escape";
    if (picture) sqlite3_bind_null(msg, 5);
    else sqlite3_bind_text(msg, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    if (picture) {
      sqlite3_bind_int(item, 1, i);
      sqlite3_bind_int(item, 2, i);
      sqlite3_step(item);
      sqlite3_reset(item);
      sqlite3_bind_int(msg, 6, i);
    } else {
      sqlite3_bind_null(msg, 6);
    }
    if (sqlite3_step(msg) != SQLITE_DONE) bench::die(sqlite3_errmsg(db));
    sqlite3_reset(msg);
  }
  sqlite3_finalize(msg);
  sqlite3_finalize(item);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void exportPage(const fs::path& root, const fs::path& out, FixedPath& dialogs) {
  bench::must(ensureDir(out), "out");
  dialogs.path = (out / "chat.html").string();
  auto r = ce::exportUnbackWhatsAppMessages(root, kChat, "html");
  if (r.status != 0) bench::die("export: " + r.error);
}

void baseline(const fs::path& root, const fs::path& out) {
  auto page = bench::must(extractors::whatsapp::queryWhatsAppMessages(root, kChat, 0, 0), "query");
  auto file = bench::must(AtomicFile::create(out / "lines.txt"), "lines");
  std::string buf;
  for (const auto& m : page.Messages) {
    ce::appendEscaped(buf, m.Text);
    buf += '\n';
    if (buf.size() > 65536) {
      bench::must(file.write(buf), "write");
      buf.clear();
    }
  }
  bench::must(file.write(buf), "write");
  bench::must(file.commit(), "commit");
}

// The peak resident size (KiB) of a child that builds a chat of n messages and exports it.
long peakOfExport(const fs::path& base, int n, const char* name) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    fs::path root = base / name;
    writeChat(root, n);
    FixedPath dialogs;
    exporter::setExportDialogs(&dialogs);
    exportPage(root, root / "out", dialogs);
    std::_Exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("child");
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  bench::must(tables::initAll(tables::defaultResourceDir()), "tables");
  bench::must(app::SetUiLanguage("en-US"), "language");
  fakes::TempDir dir;
  fs::path root = fs::path(dir.path()) / "tree";
  writeChat(root, n);
  FixedPath dialogs;
  exporter::setExportDialogs(&dialogs);
  fs::path out = fs::path(dir.path()) / "out";
  // Each run exports into a folder of its own: clearing the last run's thousands of files is not
  // the export's work.
  int run = 0;
  double page = bench::bestOf3([&] { exportPage(root, out / ("run" + std::to_string(run++)), dialogs); });
  fs::remove_all(out);
  bench::must(ensureDir(out), "out");
  double base = bench::bestOf3([&] { baseline(root, out); });
  std::printf("messages %d\npage     %.3f s (%.0f msg/s)\nbaseline %.3f s (%.0f msg/s)\n", n, page, n / page, base,
              n / base);
  std::printf("rate ratio page/baseline %.2f (goal >= 0.3)\n", base / page);
  exporter::setExportDialogs(nullptr);
  long small = peakOfExport(dir.path(), 10000, "small");
  long large = peakOfExport(dir.path(), n, "large");
  std::printf("peak RSS 10000: %.1f MiB, %d: %.1f MiB, difference %.1f MiB (goal <= 32)\n", small / 1024.0, n,
              large / 1024.0, (large - small) / 1024.0);
  return 0;
}
