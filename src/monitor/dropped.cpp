/*
 * Turns a recorded monitor file into a smaller view copy and opens that copy in the workspace. The
 * file is streamed twice through RecordHandler: the first pass counts the records of each kind and
 * finds the last non-empty process list, and the second captures the header and the chosen
 * records. The second pass relies on numbers handed over from the first, so their order is fixed.
 * The kept records are then thinned towards a byte budget and written under a fresh name. A
 * failure in reading or writing returns before the workspace is pointed at the source folder.
 */
#include "monitor/dropped.h"

#include <sys/stat.h>

#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/error_texts.h"
#include "base/files.h"
#include "base/log.h"
#include "monitor/compact_json.h"
#include "monitor/record_spool.h"
#include "workspace/session.h"

namespace tovrax::monitor {

namespace fs = std::filesystem;

namespace {

// 1 MiB, used both as the parser's read buffer and as the amount of text the view writer collects
// before a write.
constexpr size_t kReadBuffer = 1 << 20;
constexpr int kMaxDepth = 512;

// Atomic, so that two views written at the same time in one process get different file names.
std::atomic<uint64_t> viewSequence{0};

// The result indexes RecordHandler::kinds as well as kRecordKinds. Index 0 is the kind that decide
// treats as the system kind, so the order of kRecordKinds matters.
int kindIndex(std::string_view name) {
  for (size_t i = 0; i < kRecordKinds.size(); ++i)
    if (kRecordKinds[i] == name) return int(i);
  return -1;
}

// Empty slots in the fixed-size list are skipped, so a member whose name is empty does not match
// them.
template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
  for (auto k : list)
    if (!k.empty() && k == key) return true;
  return false;
}

// A process id as the device reports it: a non-negative whole decimal number.
std::optional<int64_t> pidOfNumber(std::string_view text) {
  // Other spellings of a number fail too: "1.0" stops at the point and "1e3" at the letter.
  if (text.empty() || text[0] == '-') return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v cannot overflow. With v at 922337203685477580, a next digit
    // of 7 still fits INT64_MAX, while 8 lowers the bound by one and is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Picks out the chosen indices one at a time as the elements stream by.
class KeepPlan {
 public:
  KeepPlan() = default;
  // n is the number of elements that will stream by and k the number wanted. For k of at least 2
  // the choice equals that of evenStepIndices: n = 10 and k = 5 pick 0, 2, 4, 6 and 9.
  KeepPlan(size_t n, size_t k) : n_(n), k_(k) {}
  // Must be called with rising i, since next_ moves forward and does not go back. A default plan
  // has n and k both 0 and therefore keeps whatever it is asked about.
  bool keep(size_t i) {
    if (k_ >= n_) return true;
    while (next_ < k_ && target(next_) < i) ++next_;
    if (next_ < k_ && target(next_) == i) {
      ++next_;
      return true;
    }
    return false;
  }

 private:
  size_t target(size_t j) const {
    // The last target is set directly, which pins it to the final element whatever the rounding,
    // and also avoids dividing by zero when k is 1.
    if (j + 1 == k_) return n_ - 1;
    return size_t(double(j) * double(n_ - 1) / double(k_ - 1));
  }
  size_t n_ = 0, k_ = 0, next_ = 0;
};

// The first pass fills occurrences, lastNull and count. The second gets total and plan from them
// before it starts, counts occurrences again from zero, and fills countPass2 and records.
struct KindState {
  int occurrences = 0;     // members of this name seen so far in the pass
  int total = 0;           // members of this name in the file (first pass)
  bool lastNull = false;   // the last member is null
  size_t count = 0;        // records of the last member
  size_t countPass2 = 0;
  KeepPlan plan;
  std::vector<std::string> records;
};

// Where a captured value goes when it is complete.
enum class Target { header, element, sysTime, slimField, procField };

// Only containers that are walked member by member have a role. Skipped and captured values are
// followed by depth counters instead and get no frame.
enum class Role { root, kindArray, sysRecord, slimSub, procArray, procEntry };

// index counts the elements met so far, so when an array closes it holds the array's length.
struct Frame {
  Role role;
  size_t index = 0;  // next element of an array frame
  std::string key;   // last key of an object frame
  int slim = -1;     // slim table entry of a slimSub frame
};

// Receives the reader's events and routes each value to one of three fates: skipped, copied whole
// into cap_, or entered with a frame on stack_. decide makes that choice for a new value, while
// capturing_ and skip_ send everything nested inside an earlier choice past it. One handler serves
// one pass, and the pid set it refers to must outlive it.
class RecordHandler {
 public:
  RecordHandler(int pass, const std::set<int64_t>& pids, int64_t maxHeader)
      : pass_(pass), pids_(pids), maxHeader_(maxHeader) {}

  // Indexed by kindIndex, so it needs at least as many slots as kRecordKinds has entries.
  std::array<KindState, 5> kinds;
  bool trimmed = false;
  // The system record whose process array is the last non-empty one: (member occurrence, index).
  int procOccurrence = -1;
  int64_t procIndex = -1;
  // Member name and compact JSON value, in the order in which the names first appeared.
  std::vector<std::pair<std::string, std::string>> header;
  int64_t headerBytes = 0;
  // Stays unset when the wanted system record is not met, which differs from a list that is
  // present but empty.
  std::optional<std::vector<std::string>> processList;  // second pass
  std::string error;

  // Reader events.
  bool Null() { return scalar([](CompactJson& w) { w.null(); }, "null", false, true); }
  bool Bool(bool b) { return scalar([b](CompactJson& w) { w.boolean(b); }, b ? "true" : "false"); }
  bool Int(int v) { return raw(std::to_string(v)); }
  bool Uint(unsigned v) { return raw(std::to_string(v)); }
  bool Int64(int64_t v) { return raw(std::to_string(v)); }
  bool Uint64(uint64_t v) { return raw(std::to_string(v)); }
  bool Double(double v) { return raw(std::to_string(v)); }
  // runPass parses with numbers as strings, so numbers arrive here with their digits as written. A
  // long decimal or a huge integer thus reaches the copy without rounding. The typed events above
  // are still required for the reader template to compile.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return raw(std::string_view(s, n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view text(s, n);
    return scalar([text](CompactJson& w) { w.string(text); }, "a string");
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view k(s, n);
    if (capturing_) {
      cap_.key(k);
      return capCheck();
    }
    if (skip_ > 0) return true;
    // Remembered because the value comes as a later event: decide reads the name to route it, and
    // finishCapture reads it again to store it.
    stack_.back().key.assign(k);
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  enum class Decision { skip, capture, push, error };

  bool raw(std::string_view digits) {
    return scalar([digits](CompactJson& w) { w.number(digits); }, digits, true);
  }

  // A scalar value: routed like any value, but complete at once.
  template <class Emit>
  bool scalar(Emit emit, std::string_view text, bool number = false, bool isNull = false) {
    if (capturing_) {
      emit(cap_);
      return capCheck();
    }
    if (skip_ > 0) return true;
    // An empty stack means the root object was not opened, so the scalar is the whole document.
    if (stack_.empty()) return failWith("record file is not a JSON object: " + std::string(text));
    currentIsNull_ = isNull;
    tokenText_ = text;
    Target t{};
    Role role{};
    Decision d = decide(Token::scalar, t, role);
    if (d == Decision::error) return false;
    if (d == Decision::capture) {
      // The digits are kept apart from the captured text so that popRole can compare them with the
      // wanted pids. A pid given as a string clears pidText_, and the entry then yields no row.
      if (t == Target::procField && stack_.back().key == "pid") pidText_ = number ? std::optional<std::string>(text) : std::nullopt;
      startCapture(t);
      emit(cap_);
      return finishCapture();
    }
    return true;  // skipped (or a null kind array handled by decide)
  }

  enum class Token { object, array, scalar };

  bool open(bool object) {
    // The reader recurses per level: the depth is bounded here, skipped and captured values too.
    if (++depth_ > kMaxDepth) return failWith("record file nests too deeply");
    if (capturing_) {
      ++capDepth_;
      object ? cap_.beginObject() : cap_.beginArray();
      return capCheck();
    }
    if (skip_ > 0) {
      // Nested opens are counted so that close knows which bracket ends the skipped value. For
      // {"a":[1]} the counter goes 1, 2, 1, 0, and routing resumes at 0.
      ++skip_;
      return true;
    }
    currentIsNull_ = false;
    if (stack_.empty()) {
      if (!object) return failWith("record file is not a JSON object: [");
      stack_.push_back(Frame{Role::root});
      return true;
    }
    Target t{};
    Role role{};
    Decision d = decide(object ? Token::object : Token::array, t, role);
    switch (d) {
      case Decision::error: return false;
      case Decision::skip: skip_ = 1; return true;
      case Decision::capture:
        startCapture(t);
        // Set after startCapture, which resets the depth to 0. This container is level 1, and the
        // close that brings the depth back to 0 completes the value.
        capDepth_ = 1;
        object ? cap_.beginObject() : cap_.beginArray();
        return capCheck();
      case Decision::push: pushRole(role); return true;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (capturing_) {
      --capDepth_;
      // The closing bracket has to be written before finishCapture takes the text.
      cap_.end();
      if (capDepth_ == 0) return finishCapture();
      return capCheck();
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Frame f = std::move(stack_.back());
    // The frame is off the stack before popRole runs, so stack_.back() is then the parent.
    stack_.pop_back();
    return popRole(f);
  }

  // Which frame the value under the current key / at the current index belongs to.
  Decision decide(Token tok, Target& t, Role& role) {
    Frame& top = stack_.back();
    switch (top.role) {
      case Role::root: {
        int k = kindIndex(top.key);
        if (k < 0) {
          if (pass_ == 1) return Decision::skip;
          headerName_ = top.key;
          t = Target::header;
          return Decision::capture;
        }
        kind_ = k;
        KindState& ks = kinds[size_t(k)];
        // A kind may appear more than once in the root, and the last one wins. In the first pass a
        // later member overwrites count and lastNull, and the number of occurrences tells the
        // second pass which member is the last.
        ++ks.occurrences;
        if (tok == Token::scalar && currentIsNull_) {
          if (pass_ == 1) {
            ks.lastNull = true;
            ks.count = 0;
          }
          return Decision::skip;
        }
        // Applies to earlier duplicates too: an object, string or number under a kind name fails
        // the whole read.
        if (tok != Token::array)
          return failDecision("record kind " + top.key + " is not an array: " +
                              (tok == Token::scalar ? std::string(tokenText_) : tokenText(tok)));
        role = Role::kindArray;
        return Decision::push;
      }
      case Role::kindArray: {
        size_t i = top.index++;
        KindState& ks = kinds[size_t(kind_)];
        bool system = kind_ == 0;
        if (pass_ == 1) {
          // The first pass looks inside system records just to find process arrays. Elements of
          // other kinds are counted by index and skipped.
          if (system && tok == Token::object) {
            trimmed = true;
            elementIndex_ = int64_t(i);
            role = Role::sysRecord;
            return Decision::push;
          }
          return Decision::skip;
        }
        bool last = ks.occurrences == ks.total;
        // The test of last comes first on purpose, because keep moves the plan forward. If a kind
        // appears twice, total is 2, and elements of the first array must not use up targets meant
        // for the second.
        bool kept = last && ks.plan.keep(i);
        // The record with the last process list can be one the plan drops, or sit in an earlier
        // duplicate of the kind. It is then entered for its processes alone, with keepRecord_
        // false.
        wantProcs_ = system && ks.occurrences - 1 == procOccurrence && int64_t(i) == procIndex;
        if (system && tok == Token::object && (kept || wantProcs_)) {
          keepRecord_ = kept;
          beginSysRecord();
          role = Role::sysRecord;
          return Decision::push;
        }
        // What passes this line is copied whole: a chosen record of another kind, or a chosen
        // system element that is not an object.
        if (!kept) return Decision::skip;
        t = Target::element;
        return Decision::capture;
      }
      case Role::sysRecord: {
        const std::string& key = top.key;
        if (key == kSystemProcessesMember) {
          if (tok != Token::array) return Decision::skip;
          role = Role::procArray;
          return Decision::push;
        }
        // The process array is handled above this line because the first pass needs it. The other
        // members matter only to the second.
        if (pass_ == 1) return Decision::skip;
        if (key == kSystemTimeMember) {
          t = Target::sysTime;
          return Decision::capture;
        }
        for (size_t s = 0; s < kSlimTable.size(); ++s)
          if (kSlimTable[s].member == key) {
            if (tok != Token::object) return Decision::skip;
            slimIndex_ = int(s);
            role = Role::slimSub;
            return Decision::push;
          }
        return Decision::skip;
      }
      case Role::slimSub: {
        if (!listed(kSlimTable[size_t(top.slim)].fields, top.key)) return Decision::skip;
        t = Target::slimField;
        return Decision::capture;
      }
      case Role::procArray: {
        // The first pass gets here once per process element, so an empty array leaves the earlier
        // position in place. If record 8 has processes and record 9 has [], procIndex stays 8.
        ++top.index;
        if (pass_ == 1) {
          // A non-empty process array: this record holds the last process list so far.
          procOccurrence = kinds[0].occurrences - 1;
          procIndex = elementIndex_;
          return Decision::skip;
        }
        if (tok != Token::object) return Decision::skip;
        role = Role::procEntry;
        return Decision::push;
      }
      case Role::procEntry: {
        const std::string& key = top.key;
        // A field named in both lists is captured once and then copied to both texts by
        // finishCapture.
        if (!listed(kProcessEntryKeys, key) && !listed(kProcessListKeys, key)) return Decision::skip;
        t = Target::procField;
        return Decision::capture;
      }
    }
    return Decision::skip;
  }

  // Called right after decide, which has left the table index in slimIndex_. The texts are cleared
  // and reopened here, so fields of the previous object cannot run into the new one.
  void pushRole(Role role) {
    Frame f{role};
    if (role == Role::slimSub) {
      f.slim = slimIndex_;
      slimText_.clear();
      slimText_.beginObject();
    }
    if (role == Role::procEntry) {
      entryText_.clear();
      entryText_.beginObject();
      listText_.clear();
      listText_.beginObject();
      pidText_.reset();
    }
    stack_.push_back(std::move(f));
  }

  bool popRole(const Frame& f) {
    switch (f.role) {
      case Role::root: done_ = true; return true;
      case Role::kindArray: {
        KindState& ks = kinds[size_t(kind_)];
        if (pass_ == 1) {
          // An array after a null of the same kind cancels the null, as the last member counts.
          ks.lastNull = false;
          ks.count = f.index;
        } else if (ks.occurrences == ks.total) {
          ks.countPass2 = f.index;
        }
        return true;
      }
      case Role::sysRecord:
        if (pass_ == 2) endSysRecord();
        return true;
      case Role::slimSub:
        slimText_.end();
        slimParts_[size_t(f.slim)] = slimText_.take();
        return true;
      case Role::procArray: return true;
      case Role::procEntry: {
        entryText_.end();
        listText_.end();
        // An entry becomes a row of a kept record when its pid is among the wanted ones. With no
        // pids given, kept records get an empty process array.
        if (keepRecord_ && pidText_) {
          auto pid = pidOfNumber(*pidText_);
          if (pid && pids_.contains(*pid)) procRows_.push_back(entryText_.take());
        }
        // The process list takes entries whatever their pid, since it describes the processes of
        // the recording and not the selection.
        if (wantProcs_) procList_.push_back(listText_.take());
        return true;
      }
    }
    return true;
  }

  // Without this reset, a record lacking a time or a slim member would repeat the one from the
  // record before it.
  void beginSysRecord() {
    timeText_.reset();
    for (auto& p : slimParts_) p.reset();
    procRows_.clear();
    procList_.clear();
  }

  // Writes the slimmed record in a fixed order: time, slim members in table order, then processes,
  // whatever order the file had. Missing parts are left out, but the process array is written even
  // when empty. Both flags are cleared at the end so they do not carry over to a later element.
  void endSysRecord() {
    if (wantProcs_) processList = std::move(procList_);
    if (keepRecord_) {
      CompactJson out;
      out.beginObject();
      if (timeText_) {
        out.key(kSystemTimeMember);
        out.rawValue(*timeText_);
      }
      for (size_t s = 0; s < kSlimTable.size(); ++s)
        if (slimParts_[s]) {
          out.key(kSlimTable[s].member);
          out.rawValue(*slimParts_[s]);
        }
      out.key(kSystemProcessesMember);
      out.beginArray();
      for (const auto& row : procRows_) out.rawValue(row);
      out.end();
      out.end();
      kinds[0].records.push_back(out.take());
    }
    wantProcs_ = keepRecord_ = false;
  }

  void startCapture(Target t) {
    capturing_ = true;
    capTarget_ = t;
    capDepth_ = 0;
    cap_.clear();
  }

  // Runs after each event added to a capture, so an oversized header member stops the parse while
  // it is still growing. With 900 bytes stored and a limit of 1000, a member fails as soon as its
  // text reaches 101 bytes.
  bool capCheck() {
    if (capTarget_ == Target::header && headerBytes + int64_t(cap_.size()) > maxHeader_)
      return failWith("record file header is larger than " + std::to_string(maxHeader_) + " bytes");
    return true;
  }

  bool finishCapture() {
    if (!capCheck()) return false;
    capturing_ = false;
    std::string text = cap_.take();
    // Captures push no frame, so the top is still the object or array that holds the value, and
    // top.key is the value's own name.
    Frame& top = stack_.back();
    switch (capTarget_) {
      case Target::header: {
        headerBytes += int64_t(text.size() + headerName_.size());
        // A repeated header name keeps its first position and takes the last value.
        auto it = std::find_if(header.begin(), header.end(), [&](const auto& m) { return m.first == headerName_; });
        if (it != header.end()) it->second = std::move(text);
        else header.emplace_back(headerName_, std::move(text));
        break;
      }
      case Target::element: kinds[size_t(kind_)].records.push_back(std::move(text)); break;
      case Target::sysTime: timeText_ = std::move(text); break;
      case Target::slimField:
        slimText_.key(top.key);
        slimText_.rawValue(text);
        break;
      case Target::procField:
        if (listed(kProcessEntryKeys, top.key)) {
          entryText_.key(top.key);
          entryText_.rawValue(text);
        }
        if (listed(kProcessListKeys, top.key)) {
          listText_.key(top.key);
          listText_.rawValue(text);
        }
        break;
    }
    return true;
  }

  static std::string tokenText(Token t) {
    switch (t) {
      case Token::object: return "{";
      case Token::array: return "[";
      case Token::scalar: return "a scalar";
    }
    return "?";
  }

  bool failWith(std::string text) {
    // The first error is kept, and returning false makes the reader stop.
    if (error.empty()) error = std::move(text);
    return false;
  }
  Decision failDecision(std::string text) {
    failWith(std::move(text));
    return Decision::error;
  }

 private:
  // The scalar being routed: a null kind member reads as "no records", any other is an error.
  bool currentIsNull_ = false;
  // Points into text owned by the running reader event, so it may be used only until that event
  // returns.
  std::string_view tokenText_;
  int pass_;
  const std::set<int64_t>& pids_;
  int64_t maxHeader_;
  std::vector<Frame> stack_;
  int skip_ = 0;  // depth inside a value that is passed over
  int depth_ = 0;
  bool done_ = false;
  int kind_ = -1;
  int64_t elementIndex_ = -1;
  int slimIndex_ = -1;
  std::string headerName_;
  // Capturing one whole value.
  bool capturing_ = false;
  Target capTarget_ = Target::header;
  int capDepth_ = 0;
  CompactJson cap_;
  // The system record being slimmed.
  bool keepRecord_ = false;
  bool wantProcs_ = false;
  std::optional<std::string> timeText_;
  std::array<std::optional<std::string>, kSlimTable.size()> slimParts_;
  CompactJson slimText_, entryText_, listText_;
  std::optional<std::string> pidText_;
  std::vector<std::string> procRows_;
  std::vector<std::string> procList_;
};

Status runPass(std::FILE* f, RecordHandler& h, const std::string& path) {
  // Both passes share one open file, so each has to start again from the beginning.
  std::rewind(f);
  std::string buf(kReadBuffer, '\0');
  rapidjson::FileReadStream in(f, buf.data(), buf.size());
  rapidjson::Reader reader;
  // Parsing stops once the root value is complete, so text after it is not examined.
  constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult r = reader.Parse<flags>(in, h);
  // Checked before the parse result: when the handler stops the reader, the result merely says
  // that parsing was terminated, while h.error holds the reason.
  if (!h.error.empty()) return fail("read record file " + path + ": " + h.error);
  if (r.IsError()) {
    if (r.Code() == rapidjson::kParseErrorDocumentEmpty) return fail("read record file " + path + ": the file is empty");
    return fail("read record file " + path + ": invalid JSON at offset " + std::to_string(r.Offset()) + ": " +
                rapidjson::GetParseError_En(r.Code()));
  }
  // The stream takes a short read for the end of the input, so a read error is looked for even
  // after a successful parse.
  if (std::ferror(f)) return fail(sysError("read record file " + path, errno));
  return ok();
}

int64_t headerEncodedSize(const std::vector<std::pair<std::string, std::string>>& header) {
  int64_t n = 2 + 1;  // "{}" and the encoder's newline
  for (size_t i = 0; i < header.size(); ++i) {
    CompactJson k;
    k.string(header[i].first);
    // Quoted name, colon, value, and a comma from the second member on. A single member "a" with
    // value 1 gives 3 + 3 + 1 + 1 = 8, the length of {"a":1} and a newline.
    n += int64_t(k.size()) + 1 + int64_t(header[i].second.size()) + (i > 0 ? 1 : 0);
  }
  return n;
}

void downSample(std::vector<std::string>& records, size_t k) {
  auto keep = evenStepIndices(records.size(), k);
  std::vector<std::string> out;
  out.reserve(keep.size());
  // The indices are distinct, so no record is moved from twice.
  for (size_t i : keep) out.push_back(std::move(records[i]));
  records = std::move(out);
}

// Cuts one kind per call and returns false when no kind has more than kMinShrinkPoints records.
// The caller measures again between calls, since the new size is an estimate from the average
// record.
bool shrinkLargestKind(RecordsByKind& kinds, const std::map<std::string, int64_t>& sizes, int64_t total, int64_t budget) {
  std::string best;
  int64_t bestSize = -1;
  for (auto& [name, recs] : kinds) {  // byte order, so the first of equal sizes wins
    if (!recs || recs->size() <= kMinShrinkPoints) continue;
    int64_t s = sizes.at(name);
    if (s > bestSize) {
      best = name;
      bestSize = s;
    }
  }
  if (best.empty()) return false;
  auto& recs = *kinds[best];
  int64_t n = int64_t(recs.size());
  int64_t allowed = budget - (total - bestSize);
  int64_t perRecord = bestSize / n;
  // With a budget of 1000, a total of 1600 and a largest kind of 100 records in 1000 bytes, the
  // others use 600, which leaves 400. At 10 bytes a record the target is 40. If the other kinds
  // already fill the budget, the kind is halved.
  int64_t target = allowed > 0 && perRecord > 0 ? allowed / perRecord : n / 2;
  // At least one record goes, so each call makes progress. The floor below cannot undo that,
  // because n is larger than kMinShrinkPoints here.
  target = std::min(target, n - 1);
  target = std::max(target, int64_t(kMinShrinkPoints));
  downSample(recs, size_t(target));
  return true;
}

// Keeps the two newest files whose names isOwnSessionName accepts. Directories, files with other
// names and files whose time cannot be read stay, and a failed listing removes nothing.
void pruneViewCopies(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> mine;
  size_t entries = 0;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++entries;
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    if (!workspace::isOwnSessionName(it->path().filename().string())) continue;
    auto t = it->last_write_time(e2);
    if (e2) continue;
    mine.emplace_back(t, it->path());
  }
  if (ec || entries <= 2) return;
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 2; i < mine.size(); ++i) fs::remove(mine[i].second, ec);
}

}  // namespace

// Spreads k indices evenly over 0 to n - 1, first and last included, in rising order. For n = 10
// and k = 5 the step is 2.25, giving 0, 2, 4, 6 and 9. A k below 2 is raised to 2 where n allows
// it, so both ends survive.
std::vector<size_t> evenStepIndices(size_t n, size_t k) {
  std::vector<size_t> out;
  if (k >= n) {
    for (size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  if (k < 2) k = std::min<size_t>(2, n);
  out.reserve(k);
  for (size_t j = 0; j + 1 < k; ++j) out.push_back(size_t(double(j) * double(n - 1) / double(k - 1)));
  out.push_back(n - 1);
  return out;
}

// Three records of 10 bytes take 3 + 30 + 2 = 35 bytes: brackets and newline, the texts, and two
// commas.
int64_t encodedSize(const KindRecords& records) {
  if (!records) return 5;  // "null\n"
  int64_t n = 3;           // "[]\n"
  for (const auto& r : *records) n += int64_t(r.size());
  if (records->size() > 1) n += int64_t(records->size() - 1);
  return n;
}

// Limits the number of records per kind first, then the bytes. The byte loop ends when the total
// fits, when nothing can shrink further or after kSizePasses rounds, so the result may still
// exceed the budget. A negative budget, left by a large header, is allowed and shrinks as far as
// those limits permit.
void thinRecords(RecordsByKind& kinds, int64_t budget, DropFileStats& stats) {
  for (std::string_view kind : kRecordKinds) {
    auto it = kinds.find(std::string(kind));
    if (it == kinds.end() || !it->second || it->second->size() <= kMaxViewPoints) continue;
    downSample(*it->second, kMaxViewPoints);
    stats.sampled = true;
  }
  for (int pass = 0; pass < kSizePasses; ++pass) {
    std::map<std::string, int64_t> sizes;
    int64_t total = 0;
    for (const auto& [name, recs] : kinds) total += sizes[name] = encodedSize(recs);
    if (total <= budget) return;
    if (!shrinkLargestKind(kinds, sizes, total, budget)) return;
    stats.sampled = true;
  }
}

Result<DroppedView> readDroppedMonitorFile(const std::string& path, const std::vector<int64_t>& pids,
                                           int64_t maxHeaderBytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  // Checked before opening, so an oversized file is turned away without being read.
  if (st.st_size > kMaxDropFileSize)
    return fail(Error::withPayload(std::string(app::kRecordFileTooLargeText) + ": " + path + " is " +
                                       std::to_string(st.st_size) + " bytes, the limit is " +
                                       std::to_string(kMaxDropFileSize),
                                   RecordFileError{int64_t(st.st_size), kMaxDropFileSize}));
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail(sysError("open " + path, errno));
  struct Closer {
    std::FILE* f;
    // Closes the file on each return below, including the early ones taken by TRY.
    ~Closer() { std::fclose(f); }
  } closer{f};

  // Declared before the two handlers because both keep a reference to it.
  std::set<int64_t> pidSet(pids.begin(), pids.end());
  // First pass: how many records each kind holds, and where the last process list is.
  RecordHandler counts(1, pidSet, maxHeaderBytes);
  TRY(runPass(f, counts, path));
  // Second pass: only what the view will show.
  RecordHandler keep(2, pidSet, maxHeaderBytes);
  keep.procOccurrence = counts.procOccurrence;
  keep.procIndex = counts.procIndex;
  DropFileStats stats;
  stats.fileSize = int64_t(st.st_size);
  stats.trimmed = counts.trimmed;
  for (size_t k = 0; k < kRecordKinds.size(); ++k) {
    const KindState& c = counts.kinds[k];
    keep.kinds[k].total = c.occurrences;
    if (c.occurrences == 0) continue;
    // The plan needs the final count in advance, which is the reason for a separate counting pass.
    keep.kinds[k].plan = KeepPlan(c.count, std::min(c.count, kMaxViewPoints));
    if (c.count > kMaxViewPoints) stats.sampled = true;
    stats.totalPoints[std::string(kRecordKinds[k])] = int64_t(c.count);
  }
  TRY(runPass(f, keep, path));
  for (size_t k = 0; k < kRecordKinds.size(); ++k)
    if (counts.kinds[k].occurrences > 0 && !counts.kinds[k].lastNull && keep.kinds[k].countPass2 != counts.kinds[k].count)
      return fail("read record file " + path + ": the file changed while it was read");

  DroppedView view;
  view.header = std::move(keep.header);
  auto procList = std::find_if(view.header.begin(), view.header.end(),
                               [](const auto& m) { return m.first == kHeaderProcessList; });
  // Values are compact, so an empty array is exactly two characters and a longer text starting
  // with [ has content. Otherwise the list from the system records replaces or supplies the
  // member.
  bool headerHasList = procList != view.header.end() && procList->second.size() > 2 && procList->second[0] == '[';
  if (!headerHasList && keep.processList) {
    std::string text = "[";
    for (size_t i = 0; i < keep.processList->size(); ++i) text += (i ? "," : "") + (*keep.processList)[i];
    text += "]";
    if (procList != view.header.end()) procList->second = std::move(text);
    else view.header.emplace_back(std::string(kHeaderProcessList), std::move(text));
  }
  for (size_t k = 0; k < kRecordKinds.size(); ++k) {
    const KindState& c = counts.kinds[k];
    // Three cases reach the writer: an absent kind gets no entry, a null one gets nullopt, and an
    // array gets its records, even if there are none.
    if (c.occurrences == 0) continue;
    std::string name(kRecordKinds[k]);
    if (c.lastNull) view.kinds[name] = std::nullopt;
    else view.kinds[name] = std::move(keep.kinds[k].records);
  }
  // Computed after the process list is in the header, so that its size counts against the budget.
  int64_t budget = kViewSizeBudget - headerEncodedSize(view.header);
  thinRecords(view.kinds, budget, stats);
  for (const auto& [name, recs] : view.kinds) stats.keptPoints[name] = recs ? int64_t(recs->size()) : 0;
  view.stats = std::move(stats);
  return view;
}

Result<std::string> writeMonitorViewCopy(const DroppedView& view) {
  // Without a data folder the temporary folder is a relative path: write nothing there.
  if (!workspace::tempDirUsable())
    return fail(std::string(workspace::kTempDirNotAbsoluteText) + ": " + workspace::tempDir());
  fs::path folder = workspace::viewFolder();
  TRY(ensureDir(folder, 0755));
  uint64_t seq = ++viewSequence;
  // The pid separates running processes and the sequence separates views within one: process 4242
  // writes view-p4242-1.json first.
  fs::path path = folder / ("view-p" + std::to_string(workspace::currentPid()) + "-" + std::to_string(seq) + ".json");
  auto file = AtomicFile::create(path, 0644);
  if (!file) {
    // The folder may have been cleaned away meanwhile.
    TRY(ensureDir(folder, 0755));
    file = AtomicFile::create(path, 0644);
    if (!file) return fail(file.error());
  }
  std::string out;
  out.reserve(kReadBuffer + 4096);
  // Does nothing until 1 MiB has gathered, so the final write after the closing brace has to send
  // whatever is left.
  auto flush = [&]() -> Status {
    if (out.size() < kReadBuffer) return ok();
    TRY(file->write(out));
    out.clear();
    return ok();
  };
  out += '{';
  bool first = true;
  auto member = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    CompactJson k;
    k.string(name);
    out += k.take();
    out += ':';
  };
  for (const auto& [name, value] : view.header) {
    member(name);
    out += value;
    TRY(flush());
  }
  // Follows the order of kRecordKinds and not that of the map.
  for (std::string_view kind : kRecordKinds) {
    auto it = view.kinds.find(std::string(kind));
    if (it == view.kinds.end()) continue;
    member(kind);
    if (!it->second) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < it->second->size(); ++i) {
      if (i) out += ',';
      out += (*it->second)[i];
      TRY(flush());
    }
    out += ']';
  }
  out += "}\n";
  TRY(file->write(out));
  TRY(file->commit());
  // Runs after the commit, so a failed write does not cost an older copy.
  pruneViewCopies(folder);
  return path.string();
}

Result<Json> openDroppedRecording(const std::string& path, const std::vector<int64_t>& pids, std::vector<Json>* screenIndex) {
  auto view = readDroppedMonitorFile(path, pids);
  if (!view) return fail(view.error());
  auto copy = writeMonitorViewCopy(*view);
  if (!copy) return fail(copy.error());
  const DropFileStats& s = view->stats;
  int64_t total = 0, kept = 0;
  for (const auto& [_, n] : s.totalPoints) total += n;
  for (const auto& [_, n] : s.keptPoints) kept += n;
  std::string pidText;
  for (size_t i = 0; i < pids.size(); ++i) pidText += (i ? "," : "") + std::to_string(pids[i]);
  log::info("opened dropped record file", {{"path", path},
                                           {"size", s.fileSize},
                                           {"pids", pidText},
                                           {"total", total},
                                           {"kept", kept},
                                           {"sampled", s.sampled}});
  std::string folder = fs::path(path).parent_path().string();
  // Both calls wait until the copy exists, so a file that cannot be opened leaves the current
  // session folder as it was.
  workspace::setDroppedViewDir(folder);
  workspace::adoptDroppedSessionFile(folder);
  Json screenData = nullptr;
  fs::path index = fs::path(folder) / kScreenshotIndexName;
  struct stat ist{};
  // The screenshot index is optional. If it is missing or cannot be decoded, screenData stays null
  // and the recording still opens, with an error logged in the second case.
  if (::stat(index.c_str(), &ist) == 0) {
    auto text = readTextFile(index, size_t(kViewSizeBudget));
    auto decoded = text ? json::parse(*text) : Result<Json>(fail(text.error()));
    if (!decoded) log::error("decode screenshot index failed", {{"path", index.string()}, {"error", decoded.error()}});
    else {
      screenData = std::move(*decoded);
      if (screenIndex && screenData.is_array())
        for (const auto& e : screenData) screenIndex->push_back(e);
    }
  }
  Json out = Json::object();
  out["jsonFileDir"] = folder;
  out["dataPath"] = *copy;
  out["screenData"] = std::move(screenData);
  out["stats"] = json::encode(s);
  return out;
}

}  // namespace tovrax::monitor
