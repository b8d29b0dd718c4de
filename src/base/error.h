// Error values and Result<T>. Errors carry a user-matchable text built as "context: cause" while
// each layer wraps, an optional sentinel identity that survives wrapping, and an optional typed
// payload (for example a multiplexer or lockdown reply code) that callers can find anywhere in the chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovrax {

// A sentinel error identity. Compare by address: define each once, as an inline const object.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel's own error; its text is the sentinel's text.
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: implicit on purpose
  // An error with a sentinel identity but its own text (e.g. "service unavailable: com.apple.afc").
  Error(std::string text, const Sentinel& s) : text_(std::move(text)), sentinel_(&s) {}

  template <class P>
  static Error withPayload(std::string text, P payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  // The full text, "outer: inner: cause".
  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // True when this error or any error it wraps has the sentinel identity.
  bool is(const Sentinel& s) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->sentinel_ == &s) return true;
    return false;
  }

  // The first payload of type P in the chain, or null.
  template <class P>
  const P* as() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->payload_)
        if (auto* p = std::any_cast<P>(e->payload_.get())) return p;
    return nullptr;
  }

  const Error* cause() const { return cause_.get(); }

  friend Error wrap(std::string_view context, Error cause);
  friend Error wrap(std::string_view context, Error cause, const Sentinel& s);

  // Attaches a payload to an existing error (the text is unchanged).
  template <class P>
  Error& attach(P payload) {
    payload_ = std::make_shared<std::any>(std::move(payload));
    return *this;
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<std::any> payload_;
  std::shared_ptr<const Error> cause_;
};

// Wraps `cause` with a context text: the result's text is "context: cause".
inline Error wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}
// Wraps with an identity of its own as well (the cause's identity stays reachable).
inline Error wrap(std::string_view context, Error cause, const Sentinel& s) {
  Error e = wrap(context, std::move(cause));
  e.sentinel_ = &s;
  return e;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(const char* text) { return std::unexpected<Error>(Error(std::string(text))); }
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline Status ok() { return {}; }

// Wraps the error of a failed result, passing success through.
template <class T>
Result<T> wrapResult(std::string_view context, Result<T> r) {
  if (r) return r;
  return fail(wrap(context, std::move(r).error()));
}

// Common identities shared by every layer. Texts match what the error translator looks for.
inline const Sentinel errEOF{"EOF"};
inline const Sentinel errUnexpectedEOF{"unexpected EOF"};
inline const Sentinel errTimeout{"i/o timeout"};
inline const Sentinel errClosed{"use of closed network connection"};
inline const Sentinel errCanceled{"context canceled"};
inline const Sentinel errDeadlineExceeded{"context deadline exceeded"};

// The errno of a failed system call, kept as a payload so callers can tell causes apart
// (refused, no such file, not a socket, access denied) without matching texts.
struct SysErrno {
  int code;
};

// "op: <errno text>", the errno text lower-cased at its start as Go prints it
// ("connect: no such file or directory"). Carries SysErrno.
Error sysError(std::string_view op, int code);
// The errno text alone, lower-cased at its start.
std::string errnoText(int code);
// The errno found anywhere in the chain, or 0.
inline int errnoOf(const Error& e) {
  const SysErrno* s = e.as<SysErrno>();
  return s ? s->code : 0;
}

}  // namespace tovrax

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (void for Status).
#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& tovrax_try_r_ = (expr);                                   \
    if (!tovrax_try_r_) return ::tovrax::fail(std::move(tovrax_try_r_).error()); \
    std::move(tovrax_try_r_).value();                                \
  })

// TRY_CTX("context", expr): like TRY, but wraps the error with a context text first.
#define TRY_CTX(context, expr)                                       \
  ({                                                                 \
    auto&& tovrax_try_r_ = (expr);                                   \
    if (!tovrax_try_r_) return ::tovrax::fail(::tovrax::wrap((context), std::move(tovrax_try_r_).error())); \
    std::move(tovrax_try_r_).value();                                \
  })
