// The recording of one monitor session: every sample appended at once as one JSON line to a part
// file of its kind in a spool folder, merged at the end into one record file, streaming line by
// line. Memory stays flat however long the session runs.
//
// The record file is the byte sequence "{", the header members (each: "," unless first, the name
// as a JSON string, ":", the compact value, a line feed), then for each kind that has a part, in
// kRecordKinds order: "," unless first, the kind name as a JSON string, ":[", the part's lines
// joined by ",", "]"; and last "}". With no header and no part it is "{}".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tovrax::monitor {

// The kinds of the record file, in their order.
inline constexpr std::array<std::string_view, 5> kRecordKinds = {"system", "gpu", "network", "energy", "core"};
// Header members, under the names the page reads.
inline constexpr std::string_view kHeaderProcessList = "processList";
inline constexpr std::string_view kHeaderCpuCount = "cpuCount";
inline constexpr std::string_view kHeaderShownItems = "shownItems";
// The screenshot index of a session folder.
inline constexpr std::string_view kScreenshotIndexName = "screenshots.json";
// Record files are named kRecordFilePrefix + Unix seconds + ".json".
inline constexpr std::string_view kRecordFilePrefix = "monitor-";
inline constexpr std::string_view kPartSuffix = ".part";

class MonitorRecordSpool {
 public:
  explicit MonitorRecordSpool(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~MonitorRecordSpool();
  MonitorRecordSpool(const MonitorRecordSpool&) = delete;
  MonitorRecordSpool& operator=(const MonitorRecordSpool&) = delete;

  // Appends one value as a line of the kind's part file; it is on disk when this returns. A failed
  // write is cut back to the last whole line, so the part never holds a torn record.
  Status Append(std::string_view kind, const Json& value);
  // Bytes given to the part files since the spool was made (failed writes' accepted bytes too).
  int64_t Bytes() const;
  // Records appended per kind.
  std::map<std::string, int> Counts() const;
  // Merges header and parts into the record file, written under a temporary name and renamed. A
  // file already at the path is kept: the write then fails with EEXIST.
  Status WriteFile(const std::filesystem::path& path, const Json& header);
  // Closes the parts and removes the spool folder; never fails.
  void Close();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Part {
    int fd = -1;
    int64_t good = 0;  // size after the last whole line
    int count = 0;
  };
  mutable std::mutex mu_;
  std::filesystem::path dir_;
  std::map<std::string, Part, std::less<>> parts_;
  int64_t bytes_ = 0;
  bool closed_ = false;
};
using SpoolPtr = std::shared_ptr<MonitorRecordSpool>;

// A spool in the spool folder with the next sequence number, its owner file naming the session
// folder (empty when none); an owner file that cannot be written is a warning.
SpoolPtr newSessionSpool(const std::string& sessionDir = "");

// JSON has no NaN: every NaN becomes null, in place, through objects and arrays.
void sanitizeRecordValue(Json& v);

// The entries whose ImagePath names an existing file (relative paths under the folder).
std::vector<Json> keepExistingScreenshots(const std::filesystem::path& folder, const std::vector<Json>& entries);

}  // namespace tovrax::monitor
