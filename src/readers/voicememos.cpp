#include "readers/voicememos.h"

#include "app/catalogue.h"
#include "base/files.h"
#include "base/text.h"
#include "export/dialogs.h"
#include "export/names.h"
#include "readers/frame.h"
#include "readers/system.h"
#include "readers/voicememos_db.h"

namespace tovrax::readers {
namespace {

namespace vm = voicememos;

// The last element of a stored path ("a/b/c.m4a" -> "c.m4a"; trailing slashes ignored).
std::string_view lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto cut = p.rfind('/');
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

std::string_view extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::filesystem::path voiceMemosDir(const std::filesystem::path& root) {
  return readerPath(root, {"Apps", std::string(vm::kGroup), std::string(vm::kFolder)});
}

Result<std::vector<VoiceMemo>> queryVoiceMemos(const std::filesystem::path& root) {
  const ReaderQuery<VoiceMemo> q{{"Apps", std::string(vm::kGroup), std::string(vm::kFolder), std::string(vm::kFile)},
                                 std::string(vm::kQuery),
                                 [](const db::Statement& r) -> std::optional<VoiceMemo> {
                                   VoiceMemo m{r.int64(0), r.text(1), r.text(2), r.real(3), deviceTimeOrZero(r.real(4)),
                                               r.text(5)};
                                   if (trimSpace(m.title).empty()) {
                                     std::string_view name = lastElement(m.path);
                                     m.title = std::string(name.substr(0, name.size() - extensionOf(name).size()));
                                   }
                                   return m;
                                 },
                                 vm::kMissingSchema};
  return readTree(root, q);
}

std::optional<std::filesystem::path> voiceMemoFile(const std::filesystem::path& root, std::string_view storedPath) {
  std::string trimmed = trimSpace(storedPath);
  std::string_view name = lastElement(trimmed);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return voiceMemosDir(root) / std::string(name);
}

Result<std::string> readVoiceMemoAudio(const std::filesystem::path& root, std::string_view storedPath) {
  auto file = voiceMemoFile(root, storedPath);
  if (!file) return "";
  auto data = readTreeFile(root, *file, size_t{1} << 31);
  if (!data) {
    // A recording that is not the tree's own (a link out of it, a FIFO) is refused, not shown as
    // missing.
    if (data.error().is(errNotTreeFile)) return fail(std::move(data).error());
    return "";
  }
  std::string_view type = iequals(extensionOf(file->filename().string()), ".wav") ? vm::kWavType : vm::kAudioType;
  return "data:" + std::string(type) + ";base64," + base64Encode(*data);
}

app::ResultEnvelope exportVoiceMemosToFolder(const std::filesystem::path& root, const std::vector<VoiceMemo>& memos) {
  auto dest = exporter::chooseExportFolder("export_select_export_dir");
  if (!dest) return app::TranslateError(dest.error());
  if (dest->empty()) return app::success();
  exporter::TakenNames taken;
  int64_t copied = 0;
  std::string firstError;
  for (const auto& m : memos) {
    if (trimSpace(m.path).empty()) continue;
    auto src = voiceMemoFile(root, m.path);
    if (!src) {
      if (firstError.empty()) firstError = m.path + ": not a recording file";
      continue;
    }
    std::string ext(extensionOf(src->filename().string()));
    if (ext.empty()) ext = vm::kDefaultExtension;
    std::string fallback = app::Localize("export_voicememo_default_name") + ext;
    std::string name = trimSpace(m.title).empty() ? fallback : exporter::cleanExportFileName(m.title + ext, fallback);
    name = exporter::uniqueFileName(*dest, name, taken);
    if (auto st = exporter::copyExportFile(root, *src, std::filesystem::path(*dest) / name); !st) {
      if (firstError.empty()) firstError = st.error().text();
      continue;
    }
    copied++;
  }
  Json summary = Json::object();
  summary["Copied"] = copied;
  summary["Total"] = static_cast<int64_t>(memos.size());
  summary["DestDir"] = *dest;
  summary["Error"] = firstError;
  return app::success(std::move(summary));
}

}  // namespace tovrax::readers
