#include "export/table_file.h"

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

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char32_t c;
  return decodeUtf8(f, 0, &c) > 0 && isWhiteSpace(c);
}

void appendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out.push_back(',');
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

void appendTXTLine(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); i++) {
    if (i) out.push_back('\t');
    for (char c : cells[i]) out.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
  }
  out += "\r\n";
}

app::ResultEnvelope writeText(std::string_view path, const std::string& text) {
  if (auto st = writeFileAtomic(std::string(path), text, 0644); !st) return app::TranslateError(st.error());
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
  std::string out(kBOM);
  appendCSVRecord(out, header);
  for (const auto& r : rows) appendCSVRecord(out, r);
  return out;
}

std::string encodeTXT(const std::vector<std::string>& header, const TableRows& rows) {
  std::string out(kBOM);
  appendTXTLine(out, header);
  for (const auto& r : rows) appendTXTLine(out, r);
  return out;
}

app::ResultEnvelope writeTableFile(std::string_view path, std::string_view format,
                                   const std::vector<std::string>& header, const TableRows& rows) {
  return format == "txt" ? writeTXT(path, header, rows) : writeCSV(path, header, rows);
}

app::ResultEnvelope writeCSV(std::string_view path, const std::vector<std::string>& header, const TableRows& rows) {
  return writeText(path, encodeCSV(header, rows));
}

app::ResultEnvelope writeTXT(std::string_view path, const std::vector<std::string>& header, const TableRows& rows) {
  return writeText(path, encodeTXT(header, rows));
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
