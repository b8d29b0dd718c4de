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

inline bool quoteByteIn(uint64_t w) {
  return (hasByte(w, ',') | hasByte(w, '"') | hasByte(w, '\r') | hasByte(w, '\n')) != 0;
}

using Bytes16 = uint8_t __attribute__((vector_size(16)));

inline bool quoteByteIn(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  Bytes16 m = (v == ',') | (v == '"') | (v == '\r') | (v == '\n');
  uint64_t a, b;
  std::memcpy(&a, &m, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&m) + 8, 8);
  return (a | b) != 0;
}

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Copies the field to w unless it holds a comma, a double quote, CR or LF; true when copied. Most
// fields hold none and are short, so the bytes are tested and moved a word at a time, with
// overlapping words for the ends: every load and store stays inside the field and its copy.
bool copyUnlessQuoteByte(const char* f, size_t n, char* w) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (quoteByteIn(f + i)) return false;
      std::memcpy(w + i, f + i, 16);
    }
    if (i < n) {
      if (quoteByteIn(f + n - 16)) return false;
      std::memcpy(w + n - 16, f + n - 16, 16);
    }
    return true;
  }
  if (n >= 8) {
    uint64_t a = load8(f), b = load8(f + n - 8);
    if (quoteByteIn(a) || quoteByteIn(b)) return false;
    std::memcpy(w, &a, 8);
    std::memcpy(w + n - 8, &b, 8);
    return true;
  }
  if (n >= 4) {
    // The two halves in one word: the same test covers both.
    uint32_t a = load4(f), b = load4(f + n - 4);
    if (quoteByteIn(uint64_t{a} | uint64_t{b} << 32)) return false;
    std::memcpy(w, &a, 4);
    std::memcpy(w + n - 4, &b, 4);
    return true;
  }
  for (size_t i = 0; i < n; i++) {
    char c = f[i];
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return false;
    w[i] = c;
  }
  return true;
}

// Quoting a field for its first character or for being exactly "\."; the bytes inside are tested
// while copying.
bool quotedForStart(std::string_view f) {
  unsigned char first = static_cast<unsigned char>(f[0]);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return true;
  if (first >= 0x80) {
    char32_t c;
    if (decodeUtf8(f, 0, &c) > 0 && isWhiteSpace(c)) return true;
  }
  return f.size() == 2 && f[0] == '\\' && f[1] == '.';
}

// Writes the field quoted, with its double quotes doubled; returns the end.
char* writeQuoted(std::string_view f, char* w) {
  *w++ = '"';
  for (;;) {
    size_t q = f.find('"');
    size_t n = q == std::string_view::npos ? f.size() : q + 1;
    std::memcpy(w, f.data(), n);
    w += n;
    if (q == std::string_view::npos) break;
    *w++ = '"';
    f.remove_prefix(n);
  }
  *w++ = '"';
  return w;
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
      if (f.empty()) continue;
      if (!quotedForStart(f) && copyUnlessQuoteByte(f.data(), f.size(), w)) {
        w += f.size();
        continue;
      }
      w = writeQuoted(f, w);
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
