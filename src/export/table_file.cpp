#include "export/table_file.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "export/dialogs.h"

namespace tovrax::exporter {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isWhiteSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether any of the 8 bytes of w equals b (the classic zero-byte test on w ^ b...b).
inline uint64_t hasByte(uint64_t w, uint8_t b) {
  uint64_t x = w ^ (0x0101010101010101ULL * b);
  return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// A comma, a double quote, CR or LF anywhere in the text; eight bytes at a time, since most
// fields have none and this test runs on every one.
bool hasQuoteByte(std::string_view f) {
  size_t i = 0;
  for (; i + 8 <= f.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, f.data() + i, 8);
    if (hasByte(w, ',') | hasByte(w, '"') | hasByte(w, '\r') | hasByte(w, '\n')) return true;
  }
  for (; i < f.size(); i++)
    if (f[i] == ',' || f[i] == '"' || f[i] == '\r' || f[i] == '\n') return true;
  return false;
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  unsigned char first = static_cast<unsigned char>(f[0]);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return true;
  if (first >= 0x80) {
    char32_t c;
    if (decodeUtf8(f, 0, &c) > 0 && isWhiteSpace(c)) return true;
  }
  return hasQuoteByte(f) || f == "\\.";
}

void appendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  size_t bound = 1;
  for (const auto& f : fields) bound += 2 * f.size() + 3;
  size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* p, size_t) {
    char* w = p + old;
    for (size_t i = 0; i < fields.size(); i++) {
      if (i) *w++ = ',';
      const std::string& f = fields[i];
      if (!needsQuotes(f)) {
        std::memcpy(w, f.data(), f.size());
        w += f.size();
        continue;
      }
      *w++ = '"';
      for (char c : f) {
        if (c == '"') *w++ = '"';
        *w++ = c;
      }
      *w++ = '"';
    }
    *w++ = '\n';
    return size_t(w - p);
  });
}

size_t estimateSize(const std::vector<std::string>& header, const TableRows& rows) {
  size_t n = 16;
  auto add = [&](const std::vector<std::string>& r) {
    n += r.size() + 2;
    for (const auto& c : r) n += c.size();
  };
  add(header);
  for (const auto& r : rows) add(r);
  return n + n / 16;  // room for quotes
}

void appendTXTLine(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); i++) {
    if (i) out.push_back('\t');
    for (char c : cells[i]) out.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
  }
  out += "\r\n";
}

// Writes the file through a temporary name as the text is built, a megabyte at a time, so that a
// large table is never held twice and nothing appears under the name until it is complete.
template <class AppendLine>
app::ResultEnvelope writeTable(std::string_view path, const std::vector<std::string>& header, const TableRows& rows,
                               AppendLine appendLine, mode_t mode) {
  constexpr size_t kChunk = size_t{1} << 20;
  auto file = AtomicFile::create(std::string(path), mode);
  if (!file) return app::TranslateError(file.error());
  std::string buf;
  buf.reserve(kChunk + 4096);
  buf += kBOM;
  appendLine(buf, header);
  for (const auto& r : rows) {
    appendLine(buf, r);
    if (buf.size() >= kChunk) {
      if (auto st = file->write(buf); !st) return app::TranslateError(st.error());
      buf.clear();
    }
  }
  if (auto st = file->write(buf); !st) return app::TranslateError(st.error());
  if (auto st = file->commit(); !st) return app::TranslateError(st.error());
  return app::success(std::string(path));
}

app::ResultEnvelope withDialog(std::string_view defaultName, std::string_view format,
                               const std::vector<std::string>& header, const TableRows& rows) {
  auto path = chooseExportPath(defaultName, format);
  if (!path) return app::TranslateError(path.error());
  if (path->empty()) return app::success();
  return writeTableFile(*path, format, header, rows);
}

}  // namespace

std::string encodeCSV(const std::vector<std::string>& header, const TableRows& rows) {
  std::string out;
  out.reserve(estimateSize(header, rows));
  out += kBOM;
  appendCSVRecord(out, header);
  for (const auto& r : rows) appendCSVRecord(out, r);
  return out;
}

std::string encodeTXT(const std::vector<std::string>& header, const TableRows& rows) {
  std::string out;
  out.reserve(estimateSize(header, rows));
  out += kBOM;
  appendTXTLine(out, header);
  for (const auto& r : rows) appendTXTLine(out, r);
  return out;
}

app::ResultEnvelope writeTableFile(std::string_view path, std::string_view format,
                                   const std::vector<std::string>& header, const TableRows& rows, mode_t mode) {
  return format == "txt" ? writeTXT(path, header, rows, mode) : writeCSV(path, header, rows, mode);
}

app::ResultEnvelope writeCSV(std::string_view path, const std::vector<std::string>& header, const TableRows& rows,
                             mode_t mode) {
  return writeTable(path, header, rows, appendCSVRecord, mode);
}

app::ResultEnvelope writeTXT(std::string_view path, const std::vector<std::string>& header, const TableRows& rows,
                             mode_t mode) {
  return writeTable(path, header, rows, appendTXTLine, mode);
}

app::ResultEnvelope exportCSVWithDialog(std::string_view defaultName, const std::vector<std::string>& header,
                                        const TableRows& rows) {
  return withDialog(defaultName, "csv", header, rows);
}

app::ResultEnvelope exportTXTWithDialog(std::string_view defaultName, const std::vector<std::string>& header,
                                        const TableRows& rows) {
  return withDialog(defaultName, "txt", header, rows);
}

}  // namespace tovrax::exporter
