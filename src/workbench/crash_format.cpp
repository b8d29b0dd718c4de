/*
 * Splits a report into lines, parses the first as the header and the rest as the body, and lays
 * both out as one text block after another. Two kinds of reader feed the layout: text, number and
 * array throw Malformed on a value of the wrong type, while optText and optNumber treat it as
 * absent. A throw from deep inside the layout ends in formatCrashReportText, which drops the
 * partial text and returns the raw input. No state changes between calls.
 */
#include "workbench/crash_format.h"

#include <nlohmann/json.hpp>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "workbench/crash_report_format.h"

namespace tovrax::workbench {

namespace {

using nlohmann::json;
namespace k = ips;

// Lines longer than this make the report fall back to its raw text.
constexpr size_t kMaxLine = 1 << 20;
// Reports are text files of a few hundred kilobytes; this only guards against a runaway file.
constexpr size_t kMaxReport = 64u << 20;

// The shape is wrong: the report is shown raw.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Measures the output first, then writes it in place at the end of out. An empty or failed
// expansion leaves out unchanged. The attribute lets the compiler check the arguments against the
// format.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  va_list ap, copy;
  va_start(ap, fmt);
  // The measuring pass uses up the list it is given, so it runs on a copy and ap stays fresh for
  // the writing pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n > 0) {
    size_t old = out.size();
    // vsnprintf also writes a terminating zero, so room for one extra byte is made and then cut
    // off: for "abc" the string grows by 4 and shrinks by 1.
    out.resize(old + size_t(n) + 1);
    std::vsnprintf(out.data() + old, size_t(n) + 1, fmt, ap);
    out.resize(old + size_t(n));
  }
  va_end(ap);
}

// Null counts as missing, so callers test one pointer for both. The pointer refers into obj and
// holds only while that value lives unchanged.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text value; missing gives "", another type is a malformed report.
std::string text(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return "";
  if (!v->is_string()) throw Malformed(std::string(key) + " is not a text");
  return v->get<std::string>();
}

// The lenient counterpart of text: a wrong type reads as absent, so an optional line is dropped or
// replaced instead of the whole report falling back to raw.
std::optional<std::string> optText(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Numbers are truncated toward zero; integers the report writes exactly are kept exactly (a
// register or an address above 2^53 would lose its low bits through a double).
uint64_t toU64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Negative values keep their two's-complement bits: -1 becomes 0xffffffffffffffff, which number
  // turns back into -1.
  if (v.is_number_integer()) return uint64_t(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and the range limits are handled before the casts, because converting an out-of-range
    // double to an integer is undefined. So 2^64 and above give UINT64_MAX, and -2.9 gives the
    // bits of -2.
    if (d != d) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    if (d < 0) return d <= -9223372036854775808.0 ? uint64_t(INT64_MIN) : uint64_t(int64_t(d));
    return uint64_t(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw Malformed("not a number");
}

// Checks the type first, so toU64 cannot throw from here.
std::optional<uint64_t> optNumber(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || !(v->is_number() || v->is_boolean())) return std::nullopt;
  return toU64(*v);
}

// Missing gives 0, while a text or a list throws through toU64. Values above INT64_MAX come back
// negative; callers that want an address cast to uint64_t and regain the same bits.
long long number(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return 0;
  return (long long)toU64(*v);
}

// Missing is malformed here too, so a caller with an optional list has to test member first, as
// formatCrashBody does for the images.
const json& array(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || !v->is_array()) throw Malformed(std::string(key) + " is not a list");
  return *v;
}

// When tooLong is set, lines holds just those before the long one and must not be parsed.
struct Lines {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
Lines splitLines(std::string_view raw) {
  Lines out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    // The carriage return goes before the length check, so it does not count toward kMaxLine.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      out.tooLong = true;
      return out;
    }
    out.lines.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The two JSON objects of one report; parseIpsJSON builds it only when both parse as objects.
struct Ips {
  json header, body;
};

std::optional<Ips> parseIpsJSON(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, so a plain-text log is
  // told apart quietly, without an error line in the log.
  json header = json::parse(lines[0], nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::nullopt;
  std::string joined;
  // Dropping the line breaks is harmless: JSON allows no raw newline inside a string and has
  // punctuation between neighbouring values. A report of one line leaves this empty, which fails
  // to parse and gives nullopt.
  for (size_t i = 1; i < lines.size(); i++) joined += lines[i];
  json body = json::parse(joined, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return Ips{std::move(header), std::move(body)};
}

bool isIpsReport(const std::optional<Ips>& ips) {
  if (!ips) return false;
  for (std::string_view key : k::kIpsMarkers)
    if (!member(ips->body, key)) return false;
  return true;
}

// Lays out one frame without its line end. With base 0x100000000, offset 0x4000, symbol "main" and
// symbol location 28, the address column shows 0x0000000100004000 and the location "main + 28".
std::string formatFrame(const json& frame, size_t i, const json& images) {
  if (!frame.is_object()) throw Malformed("frame is not an object");
  const json* indexValue = member(frame, k::kImageIndex);
  if (!indexValue) throw Malformed("frame without an image");
  uint64_t index = toU64(*indexValue);
  // A report without its image list still has its frames: no image name, the offset alone.
  static const json kNoImage = json::object();
  bool listed = images.is_array();
  // toU64 turns a negative index into a huge one, so this single upper bound rejects it as well.
  // Without an image list the index is not checked.
  if (listed && (index >= images.size() || !images[index].is_object())) throw Malformed("frame image out of range");
  const json& image = listed ? images[index] : kNoImage;
  uint64_t offset = uint64_t(number(frame, k::kImageOffset));
  uint64_t base = uint64_t(number(image, k::kImageBase));
  uint64_t address = base + offset;
  std::string location, plus;
  if (auto symbol = optText(frame, k::kSymbol)) {
    location = *symbol;
    if (auto at = optNumber(frame, k::kSymbolLocation)) appendf(plus, k::kFmtSymbolOffset, (long long)*at);
  } else {
    // With no symbol the address is repeated as the location, and plus stays empty.
    appendf(location, k::kFmtBareAddress, (unsigned long long)address);
  }
  std::string line;
  appendf(line, k::kFmtFrame, i, text(image, k::kImageName).c_str(), (unsigned long long)address, location.c_str(),
          plus.c_str());
  auto file = optText(frame, k::kSourceFile);
  auto lineNo = optNumber(frame, k::kSourceLine);
  // The source position needs both parts; a file without a line number, or the reverse, is left
  // out.
  if (file && lineNo) appendf(line, k::kFmtSourceLine, file->c_str(), (long long)*lineNo);
  return line;
}

// The optional queue and name lines come before the heading. The caller has already checked that
// thread is an object; a thread without frames yields its heading alone.
std::string formatThread(size_t index, const json& thread, const json& images) {
  std::string out;
  if (auto queue = optText(thread, k::kThreadQueue)) appendf(out, k::kFmtThreadQueue, index, queue->c_str());
  if (auto name = optText(thread, k::kThreadName)) appendf(out, k::kFmtThreadName, index, name->c_str());
  const json* triggered = member(thread, k::kThreadTriggered);
  // Only a JSON true marks the thread as crashed; a number 1 does not.
  bool crashed = triggered && triggered->is_boolean() && triggered->get<bool>();
  appendf(out, crashed ? k::kFmtThreadCrashed : k::kFmtThread, index);
  if (const json* frames = member(thread, k::kFrames)) {
    if (!frames->is_array()) throw Malformed("frames is not a list");
    for (size_t i = 0; i < frames->size(); i++) out += formatFrame((*frames)[i], i, images) + "\n";
  }
  return out;
}

// Prints the registers of the thread named by kFaultingThread, which reads as 0 when missing. An
// index outside the thread list makes the whole report fall back to raw.
std::string formatThreadState(const json& body) {
  std::string out;
  long long crashed = number(body, k::kFaultingThread);
  appendf(out, k::kFmtThreadStateHeading, crashed, text(body, k::kCpuType).c_str());
  const json& threads = array(body, k::kThreads);
  if (crashed < 0 || size_t(crashed) >= threads.size()) throw Malformed("crashed thread out of range");
  const json* state = member(threads[size_t(crashed)], k::kThreadState);
  if (!state) return out + "\n";
  if (const json* xs = member(*state, k::kRegisters)) {
    if (!xs->is_array()) throw Malformed("registers are not a list");
    for (size_t i = 0; i < xs->size(); i++) {
      std::string name = "x" + std::to_string(i);
      appendf(out, k::kFmtRegister, name.c_str(), (unsigned long long)uint64_t(number((*xs)[i], k::kRegisterValue)));
      // Four registers to a row, with the last one closing its row: 29 registers make seven full
      // rows and one row of a single register.
      out += (i % 4 == 3 || i + 1 == xs->size()) ? "\n" : k::kRegisterGap;
    }
  }
  // Counts the registers printed, not the names tried, so an absent one leaves no hole in the rows
  // of three.
  size_t written = 0;
  for (std::string_view reg : k::kNamedRegisters) {
    const json* r = member(*state, reg);
    if (!r) continue;
    appendf(out, k::kFmtRegister, std::string(reg).c_str(), (unsigned long long)uint64_t(number(*r, k::kRegisterValue)));
    if (auto desc = optText(*r, k::kRegisterDescription)) out += " " + *desc;
    out += (++written % 3 == 0) ? "\n" : k::kRegisterGap;
  }
  if (written % 3 != 0) {
    // An unfinished row ends in a gap, which is cut off before the line is closed.
    out.resize(out.size() - std::string_view(k::kRegisterGap).size());
    out += "\n";
  }
  return out;
}

std::string formatBinaryImage(const json& image) {
  if (!image.is_object()) throw Malformed("image is not an object");
  uint64_t base = uint64_t(number(image, k::kImageBase));
  uint64_t size = uint64_t(number(image, k::kImageSize));
  std::string uuid = text(image, k::kImageUuid);
  std::erase(uuid, '-');
  std::string out;
  // The end address is inclusive: base 0x100000000 with size 0x4000 ends at 0x100003fff.
  appendf(out, k::kFmtImage, (unsigned long long)base, (unsigned long long)(base + size - 1),
          text(image, k::kImageName).c_str(), text(image, k::kImageArch).c_str(), uuid.c_str(),
          text(image, k::kImagePath).c_str());
  return out;
}

std::string formatCrashBody(const Ips& ips) {
  const json& h = ips.header;
  const json& b = ips.body;
  // The image list may be missing: its block is left out (null stands for "no list").
  static const json kNoList;
  const json* listed = member(b, k::kUsedImages);
  // A list that is present but of the wrong type throws here instead of passing for a missing one.
  const json& images = listed ? array(b, k::kUsedImages) : kNoList;
  std::string out;
  // The temporary strings behind c_str() live until the whole call ends, so passing them straight
  // to appendf is valid. Missing texts print as empty values, which keeps the header lines in
  // place.
  appendf(out, k::kFmtIncident, text(h, k::kIncidentId).c_str());
  appendf(out, k::kFmtReporterKey, text(b, k::kCrashReporterKey).c_str());
  appendf(out, k::kFmtHardware, text(b, k::kModelCode).c_str());
  appendf(out, k::kFmtProcess, text(b, k::kProcName).c_str(), number(b, k::kPid));
  appendf(out, k::kFmtPath, text(b, k::kProcPath).c_str());
  const json* bundle = member(b, k::kBundleInfo);
  appendf(out, k::kFmtIdentifier, bundle ? text(*bundle, k::kBundleIdentifier).c_str() : "");
  appendf(out, k::kFmtVersion, text(h, k::kAppVersion).c_str(), text(h, k::kBuildVersion).c_str());
  appendf(out, k::kFmtCodeType, text(b, k::kCpuType).c_str());
  appendf(out, k::kFmtRole, text(b, k::kProcRole).c_str());
  appendf(out, k::kFmtParent, text(b, k::kParentProc).c_str(), number(b, k::kParentPid));
  appendf(out, k::kFmtCoalition, text(b, k::kCoalitionName).c_str(), number(b, k::kCoalitionId));
  out += "\n";
  appendf(out, k::kFmtDateTime, text(b, k::kCaptureTime).c_str());
  appendf(out, k::kFmtLaunchTime, text(b, k::kProcLaunch).c_str());
  appendf(out, k::kFmtOsVersion, text(h, k::kOsVersionText).c_str());
  if (const json* os = member(b, k::kOsVersion)) {
    if (auto release = optText(*os, k::kReleaseType)) appendf(out, k::kFmtReleaseType, release->c_str());
    else out += k::kLineReleaseTypeUnknown;
  } else {
    out += k::kLineReleaseTypeMissing;
  }
  appendf(out, k::kFmtBaseband, text(b, k::kBasebandVersion).c_str());
  out += k::kLineReportVersion;
  out += "\n";

  // Without an exception object this whole block is left out, including the termination and the
  // "Triggered by Thread" line.
  if (const json* ex = member(b, k::kException)) {
    auto type = optText(*ex, k::kExceptionType);
    auto signal = optText(*ex, k::kExceptionSignal);
    if (type && signal) appendf(out, k::kFmtExceptionType, type->c_str(), signal->c_str());
    else if (type) appendf(out, k::kFmtExceptionTypeOnly, type->c_str());
    else out += k::kLineExceptionTypeUnknown;
    if (auto subtype = optText(*ex, k::kExceptionSubtype)) appendf(out, k::kFmtExceptionSubtype, subtype->c_str());
    if (auto codes = optText(*ex, k::kExceptionCodes)) appendf(out, k::kFmtExceptionCodes, codes->c_str());
    if (number(b, k::kIsCorpse) != 0) out += k::kLineCorpseNote;
    const json* term = member(b, k::kTermination);
    if (term) {
      auto ns = optText(*term, k::kTerminationNamespace);
      auto code = optNumber(*term, k::kTerminationCode);
      std::string indicator;
      // The indicator brings its own leading space, so the termination formats leave no stray
      // blank when it is absent.
      if (auto ind = optText(*term, k::kTerminationIndicator)) indicator = " " + *ind;
      if (ns && code) appendf(out, k::kFmtTermination, ns->c_str(), (long long)*code, indicator.c_str());
      else if (ns) appendf(out, k::kFmtTerminationNoCode, ns->c_str(), indicator.c_str());
      else appendf(out, k::kFmtTerminationNoNamespace, (long long)code.value_or(0), indicator.c_str());
    }
    // Details usually sit with the termination; older reports keep them in the exception.
    const json* details = term ? member(*term, k::kTerminationDetails) : nullptr;
    if (!details) details = member(*ex, k::kTerminationDetails);
    if (details && details->is_array())
      for (const json& d : *details)
        if (d.is_string()) out += d.get<std::string>() + "\n";
    out += "\n";
    appendf(out, k::kFmtTriggeredBy, number(b, k::kFaultingThread));
  }

  if (const json* asi = member(b, k::kAsi); asi && asi->is_object()) {
    out += "\n";
    out += k::kLabelAsi;
    // Each value may be a list of texts or a single text. The owner's key is not printed.
    for (const auto& [owner, texts] : asi->items()) {
      if (texts.is_array()) {
        for (const json& t : texts)
          if (t.is_string()) out += t.get<std::string>() + "\n";
      } else if (texts.is_string()) {
        out += texts.get<std::string>() + "\n";
      }
    }
  }

  if (auto triage = optText(b, k::kKernelTriage)) {
    out += "\n";
    appendf(out, k::kFmtKernelTriage, triage->c_str());
    out += "\n";
  }

  if (const json* last = member(b, k::kLastExceptionBacktrace); last && last->is_array()) {
    out += "\n";
    out += k::kLabelLastBacktrace;
    for (size_t i = 0; i < last->size(); i++) out += formatFrame((*last)[i], i, images) + "\n";
  }

  out += "\n";
  const json& threads = array(b, k::kThreads);
  for (size_t i = 0; i < threads.size(); i++) {
    // An unreadable thread still gets a line, so the numbers of the later threads keep matching
    // their positions in the list.
    if (threads[i].is_object()) out += formatThread(i, threads[i], images);
    else appendf(out, k::kFmtThreadUnreadable, i);
    out += "\n";
  }

  out += "\n";
  out += formatThreadState(b);
  out += "\n";

  if (listed) {
    out += "\n";
    out += k::kLabelBinaryImages;
    for (const json& image : images) out += formatBinaryImage(image);
  }

  out += "\n";
  out += "EOF\n";
  out += "\n";
  return out;
}

}  // namespace

// Oversized lines and non-JSON input return the raw text silently; the error line is written when
// the layout throws. JSON library exceptions derive from std::exception and are caught here too.
std::string formatCrashReportText(std::string_view raw, std::string_view label) {
  try {
    Lines lines = splitLines(raw);
    if (lines.tooLong) return std::string(raw);
    auto ips = parseIpsJSON(lines.lines);
    if (!isIpsReport(ips)) return std::string(raw);
    return formatCrashBody(*ips);
  } catch (const std::exception& e) {
    log::error("crash report: shown as it is", {{"path", label}, {"recover", e.what()}});
    return std::string(raw);
  }
}

// The path also serves as the label, so a fallback in the log names the file.
Result<std::string> formatCrashReport(const std::string& path) {
  std::string raw = TRY(readTextFile(path, kMaxReport));
  return formatCrashReportText(raw, path);
}

}  // namespace tovrax::workbench
