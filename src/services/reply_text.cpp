#include "services/reply_text.h"

#include "base/text.h"

namespace tovrax {

namespace {

constexpr size_t kMaxReplyText = 1024;

void put(std::string& out, const plist::ValuePtr& v, int depth) {
  if (out.size() > kMaxReplyText) return;
  if (!v) {
    out += "null";
    return;
  }
  using plist::Kind;
  switch (v->kind()) {
    case Kind::Dict:
      if (depth > 8) {
        out += "{...}";
        return;
      }
      out += "{";
      for (size_t i = 0; i < v->keys().size(); ++i) {
        if (i) out += ", ";
        out += v->keys()[i] + ": ";
        put(out, v->values()[i], depth + 1);
        if (out.size() > kMaxReplyText) return;
      }
      out += "}";
      return;
    case Kind::Array:
      if (depth > 8) {
        out += "[...]";
        return;
      }
      out += "[";
      for (size_t i = 0; i < v->items().size(); ++i) {
        if (i) out += ", ";
        put(out, v->items()[i], depth + 1);
        if (out.size() > kMaxReplyText) return;
      }
      out += "]";
      return;
    case Kind::String:
      out += "\"" + v->str() + "\"";
      return;
    case Kind::Integer:
      out += v->isSigned() ? std::to_string(static_cast<int64_t>(v->bits())) : std::to_string(v->bits());
      return;
    case Kind::Real:
      out += formatGeneral(v->realValue());
      return;
    case Kind::Boolean:
      out += v->boolValue() ? "true" : "false";
      return;
    case Kind::Uid:
      out += "UID(" + std::to_string(v->bits()) + ")";
      return;
    case Kind::Data:
      out += "<" + std::to_string(v->bytes().size()) + " bytes>";
      return;
    case Kind::Date:
      out += "date(" + std::to_string(v->dateValue().seconds) + ")";
      return;
  }
}

}  // namespace

std::string replyText(const plist::ValuePtr& v) {
  std::string out;
  put(out, v, 0);
  if (out.size() > kMaxReplyText) {
    out.resize(kMaxReplyText);
    out += "...";
  }
  return out;
}

}  // namespace tovrax
