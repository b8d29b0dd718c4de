/*
 * Guesses a content type by trying fixed byte signatures in a set order and returning the first
 * hit. sniffContentType cuts the input to a short window, then goes through the tag list, the
 * pattern tables and three hand-written format checks, all of which read that same window. Text is
 * the fallback: when nothing matched, one control byte makes the data binary, and its absence
 * makes it plain text. The order matters, since the last scan would call many of the known formats
 * binary. There is no mutable state, and the returned views point at string literals, so they
 * outlive the input.
 */
#include "export/sniff.h"

#include <array>
#include <cstdint>

namespace tovrax::exporter {

namespace {

// One row of a signature table. A mask, when given, must be as long as the pattern, because
// matches indexes both with the same i.
struct Pattern {
  std::string_view pattern, mask;  // mask empty: all 0xFF
  std::string_view type;
  bool skipWhitespace = false;
};

using namespace std::string_view_literals;

bool isWS(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isTagEnd(uint8_t c) { return c == 0x20 || c == 0x3E; }
// Control bytes that do not occur in text. Tab, LF, FF, CR and ESC (0x1B) are left out, so text
// with terminal escapes still counts as text.
bool isBinary(uint8_t c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F); }

bool matches(ByteView d, const Pattern& p) {
  size_t s = 0;
  if (p.skipWhitespace)
    while (s < d.size() && isWS(d[s])) s++;
  // s stops at d.size() at the latest, so the subtraction cannot wrap, and the loop below stays
  // inside the data.
  if (d.size() - s < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); i++) {
    uint8_t m = p.mask.empty() ? 0xFF : uint8_t(p.mask[i]);
    // The mask is applied to the data alone, so a pattern byte under a zero mask must itself be 0.
    // In the RIFF rows this skips the four length bytes.
    if ((d[s + i] & m) != uint8_t(p.pattern[i])) return false;
  }
  return true;
}

// HTML tags end in a space or ">" after the pattern.
bool matchesTag(ByteView d, std::string_view upper) {
  size_t s = 0;
  while (s < d.size() && isWS(d[s])) s++;
  // The extra byte is the terminator read at the end. It keeps "<A" from matching "<ABBR": after
  // "<A" comes "B", which is neither a space nor ">".
  if (d.size() - s < upper.size() + 1) return false;
  for (size_t i = 0; i < upper.size(); i++) {
    uint8_t c = d[s + i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    if (c != uint8_t(upper[i])) return false;
  }
  return isTagEnd(d[s + upper.size()]);
}

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

// The byte-order marks have to be tried before the binary scan, since UTF-16 text is full of zero
// bytes.
const Pattern kOther[] = {
    {"<?xml", "", "text/xml", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF"sv, "", "text/plain"},  // byte-order marks
    {"\xFF\xFE"sv, "", "text/plain"},
    {"\xEF\xBB\xBF"sv, "", "text/plain"},
};

const Pattern kImages[] = {
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "", "image/png"},
    {"\xFF\xD8\xFF"sv, "", "image/jpeg"},
};

// The sv suffix keeps the length of literals with zero bytes, which would otherwise end at the
// first one. "AIFF" and "AVI " are separate literals because a hex escape would swallow the letter
// A as another digit.
const Pattern kMedia[] = {
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

const Pattern kArchives[] = {
    {"\x1F\x8B\x08"sv, "", "application/x-gzip"},
    {"PK\x03\x04"sv, "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
};

bool isMP4(ByteView d) {
  if (d.size() < 12) return false;
  // The big-endian length of the first box. With 00 00 00 18 it is 24, so the brand at 8 is tested
  // first, then those at 16 and 20; offset 12 holds the minor version and is passed over.
  uint32_t box = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  if (d.size() < box || box % 4 != 0) return false;
  if (d[4] != 'f' || d[5] != 't' || d[6] != 'y' || d[7] != 'p') return false;
  auto mp4At = [&](size_t i) { return d[i] == 'm' && d[i + 1] == 'p' && d[i + 2] == '4'; };
  if (mp4At(8)) return true;
  for (size_t i = 16; i + 3 <= box; i += 4)
    if (mp4At(i)) return true;
  return false;
}

bool isWebM(ByteView d) {
  if (d.size() < 4 || d[0] != 0x1A || d[1] != 0x45 || d[2] != 0xDF || d[3] != 0xA3) return false;
  size_t i = 4;
  // The first 42 82 pair found decides the result. The search for it stops at offset 38 or at the
  // end of the data.
  while (i + 1 < d.size() && i < 38) {
    if (d[i] == 0x42 && d[i + 1] == 0x82) {
      i += 2;
      if (i >= d.size()) break;
      // The element's size is a variable-length integer: its first set bit gives its width.
      size_t width = 1;
      // A size byte of 0x84 has its top bit set, so width stays 1; 0x40 gives 2. The bound on
      // d.size() - i keeps the skip inside the data.
      for (uint8_t mask = 0x80; width < 8 && width < d.size() - i && !(d[i] & mask); mask >>= 1) width++;
      i += width;
      if (i + 4 > d.size()) break;
      while (i < d.size() && d[i] == 0) i++;  // the "webm" doc type may be padded
      return d.size() - i >= 4 && d[i] == 'w' && d[i + 1] == 'e' && d[i + 2] == 'b' && d[i + 3] == 'm';
    }
    i++;
  }
  return false;
}

// MPEG audio without a tag: two frame headers in a row, the second where the first frame ends.
bool mp3Header(ByteView d, size_t s) {
  if (d.size() < s + 4) return false;
  if (d[s] != 0xFF || (d[s + 1] & 0xE0) != 0xE0) return false;
  if (((d[s + 1] & 0x06) >> 1) == 0) return false;         // layer
  if (((d[s + 2] & 0xF0) >> 4) == 15) return false;        // bit rate
  if (((d[s + 2] & 0x0C) >> 2) == 3) return false;         // sample rate
  return ((d[s + 1] & 0x06) >> 1) == 1;                     // layer III
}

bool isMP3(ByteView d) {
  if (!mp3Header(d, 0)) return false;
  static constexpr std::array<uint32_t, 16> mp3Rates = {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000,
                                                        112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
  static constexpr std::array<uint32_t, 16> mp25Rates = {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000,
                                                         64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
  static constexpr std::array<uint32_t, 4> sampleRates = {44100, 48000, 32000, 0};
  uint8_t version = (d[1] & 0x18) >> 3;
  uint32_t bitrate = (version & 0x01) ? mp3Rates[(d[2] & 0xF0) >> 4] : mp25Rates[(d[2] & 0xF0) >> 4];
  uint32_t freq = sampleRates[(d[2] & 0x0C) >> 2];
  // Bit rate index 0 passes mp3Header but has no rate to compute a length from, so it ends here.
  if (freq == 0 || bitrate == 0) return false;
  // The bytes FF FB 90 00 give version 3, 128000 bit/s and 44100 Hz without padding: 128000 * 144
  // / 44100 = 417, so the second header must start at offset 417.
  size_t size = size_t(bitrate) * (version == 1 ? 72 : 144) / freq + ((d[2] & 0x02) >> 1);
  if (size < 4 || size >= d.size()) return false;
  return mp3Header(d, size);
}

}  // namespace

std::string_view sniffContentType(ByteView data) {
  ByteView d = data.subspan(0, std::min(data.size(), kSniffLength));
  for (auto tag : kHtmlTags)
    if (matchesTag(d, tag)) return "text/html";
  for (const auto& p : kOther)
    if (matches(d, p)) return p.type;
  for (const auto& p : kImages)
    if (matches(d, p)) return p.type;
  for (const auto& p : kMedia)
    if (matches(d, p)) return p.type;
  if (isMP4(d)) return "video/mp4";
  if (isWebM(d)) return "video/webm";
  if (isMP3(d)) return "audio/mpeg";
  for (const auto& p : kArchives)
    if (matches(d, p)) return p.type;
  // Empty input matches no signature and has no binary byte, so it comes out as "text/plain".
  for (uint8_t c : d)
    if (isBinary(c)) return "application/octet-stream";
  return "text/plain";
}

}  // namespace tovrax::exporter
