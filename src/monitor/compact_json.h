// A compact JSON text built event by event, as a token reader hands the events over: numbers are
// written as the digits they were read as, and text that is not UTF-8 gets the replacement
// character instead of failing the copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrax::monitor {

class CompactJson {
 public:
  void beginObject() { open('{', '}'); }
  void beginArray() { open('[', ']'); }
  void end() {
    out_ += closers_.back();
    closers_.pop_back();
    nonEmpty_.pop_back();
  }
  void key(std::string_view k) {
    separate();
    quote(k);
    out_ += ':';
    afterKey_ = true;
  }
  void string(std::string_view s) {
    separate();
    quote(s);
  }
  void number(std::string_view digits) { rawValue(digits); }
  void boolean(bool b) { rawValue(b ? "true" : "false"); }
  void null() { rawValue("null"); }
  // A value that is already compact JSON text.
  void rawValue(std::string_view text) {
    separate();
    out_ += text;
  }

  size_t size() const { return out_.size(); }
  std::string take() {
    std::string s = std::move(out_);
    clear();
    return s;
  }
  void clear() {
    out_.clear();
    closers_.clear();
    nonEmpty_.clear();
    afterKey_ = false;
  }

 private:
  void open(char c, char closer) {
    separate();
    out_ += c;
    closers_.push_back(closer);
    nonEmpty_.push_back(false);
  }
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (nonEmpty_.empty()) return;
    if (nonEmpty_.back()) out_ += ',';
    nonEmpty_.back() = true;
  }
  void quote(std::string_view s);

  std::string out_;
  std::vector<char> closers_;
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not one.
size_t utf8SequenceLength(std::string_view s);

}  // namespace tovrax::monitor
