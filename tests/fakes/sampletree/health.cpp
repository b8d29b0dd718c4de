/*
 * Extends the health database script with two ECG recordings written as SQL text. Each recording
 * gets a row in three tables, tied together by the same id. Its voltages are encoded by hand as
 * protobuf bytes and embedded as a hex blob literal.
 */
#include "tests/fakes/sampletree/health.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fakes/sampletree/phone.h"

namespace tovrax::sampletree {
namespace {

// A voltage payload: field 3 fixed32 per value (a heartbeat-like wave in volts), optionally
// wrapped as the length-delimited field 1.
std::string voltageHex(int count, double phase, bool wrapped) {
  std::vector<uint8_t> body;
  for (int i = 0; i < count; i++) {
    double t = i / 500.0 + phase;
    // At 500 values a second the beat repeats every 400 values; with phase 0 the spike covers
    // values 0 to 19.
    double beat = std::fmod(t, 0.8);
    float v = float(0.0001 * std::sin(t * 6.28) + (beat < 0.04 ? 0.0012 * std::sin(beat / 0.04 * 3.14159) : 0));
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // The tag is field 3 with wire type 5 (3 * 8 + 5 = 0x1D); the float's bits follow, lowest byte
    // first.
    body.push_back(0x1D);
    for (int k = 0; k < 4; k++) body.push_back(uint8_t(bits >> (8 * k)));
  }
  std::vector<uint8_t> out;
  if (wrapped) {
    out.push_back(0x0A);
    // The length is a varint, seven bits per byte, lowest first: 5000 values take 25000 bytes,
    // written as A8 C3 01.
    for (uint64_t len = body.size(); ; len >>= 7) {
      out.push_back(uint8_t((len & 0x7F) | (len >= 0x80 ? 0x80 : 0)));
      if (len < 0x80) break;
    }
  }
  out.insert(out.end(), body.begin(), body.end());
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : out) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

}  // namespace

std::string healthSecureScript() {
  // The inserts need their tables to exist, so they follow the base script.
  std::string s(sqlScript("healthdb_secure"));
  // 30-second recordings on 30 and 31 December at 09:00 UTC.
  struct Rec {
    int id, day, classification;
    double rate;
    bool wrapped;
  } recs[] = {{300001, 29, 3, 68.5, true}, {300002, 30, 8, 74.0, false}};
  // One recording is wrapped and the other is not, so readers meet both payload forms.
  for (const auto& r : recs) {
    // day counts from 0, so 29 means 30 December and gives 788778000.
    std::string start = std::to_string(786240000 + r.day * 86400 + 9 * 3600);
    s += "INSERT INTO samples VALUES (" + std::to_string(r.id) + ", " + start + ", " + start + " + 30, 144);\n";
    s += "INSERT INTO objects (data_id, provenance, type, creation_date) VALUES (" + std::to_string(r.id) + ", 2, 3, " +
         start + ");\n";
    s += "INSERT INTO ecg_samples VALUES (" + std::to_string(r.id) + ", " + std::to_string(r.classification) + ", " +
         std::to_string(r.rate) + ", X'" + voltageHex(5000, r.day, r.wrapped) + "', 0);\n";
  }
  return s;
}

}  // namespace tovrax::sampletree
