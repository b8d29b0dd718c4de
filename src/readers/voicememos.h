// Voice recordings of an extracted tree: the list, one recording's audio for the player, and the
// copy of chosen recordings into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/error.h"
#include "base/record.h"

namespace tovrax::readers {

struct VoiceMemo {
  int64_t id = 0;
  std::string title, folder;
  double duration = 0;
  int64_t date = 0;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{rec::field("ID", &VoiceMemo::id),           rec::field("Title", &VoiceMemo::title),
                      rec::field("Folder", &VoiceMemo::folder),   rec::field("Duration", &VoiceMemo::duration),
                      rec::field("Date", &VoiceMemo::date),       rec::field("Path", &VoiceMemo::path)};
  }
};

std::filesystem::path voiceMemosDir(const std::filesystem::path& root);
Result<std::vector<VoiceMemo>> queryVoiceMemos(const std::filesystem::path& root);
// The recording's file inside the recordings folder by the last element of its stored path;
// none when that element is empty, "." or ".." (it would name the folder or its parent).
std::optional<std::filesystem::path> voiceMemoFile(const std::filesystem::path& root, std::string_view storedPath);
// A data URL of the audio; "" when there is no such file, errNotTreeFile for one that is not the
// tree's own.
Result<std::string> readVoiceMemoAudio(const std::filesystem::path& root, std::string_view storedPath);
// Asks for a folder and copies the recordings there; Data is {"Copied","Total","DestDir","Error"},
// null when the dialog was cancelled.
app::ResultEnvelope exportVoiceMemosToFolder(const std::filesystem::path& root, const std::vector<VoiceMemo>& memos);

}  // namespace tovrax::readers
