// Error values shared by every subsystem.
//
// Failures travel upward as `Error` values carrying their final message text
// and, where the system gave one, the errno value behind it (or, for a
// decoder refusing its input, the decoder's own reason); each layer adds its
// context with `Wrap`, so "read config: open x: No such file or directory"
// reads outermost first and the code survives for callers that act on it.
// Nothing is thrown across a module boundary. All types here are plain values
// and safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

struct Error {
  std::string msg;
  // The errno value the failure came from; 0 when it has none. Callers test
  // it instead of searching the text.
  int code = 0;
  // The failing module's own reason, for failures that no system call gave
  // (a decoder refusing bytes): a value of that module's enum, 0 when none.
  // Kept apart from `code` so that a test for an errno value never matches
  // a decoder's reason.
  int reason = 0;

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  Error(std::string m, int c) : msg(std::move(m)), code(c) {}
  const std::string& text() const { return msg; }
  // Whether this is the refusal `r` of the module whose enum `E` is.
  template <typename E>
  bool Is(E r) const {
    return reason == static_cast<int>(r);
  }
  // Errors are equal when they read the same: the code of an errno failure is
  // already spelled out in its text.
  bool operator==(const Error& o) const { return msg == o.msg; }
};

template <typename T>
using Result = tl::expected<T, Error>;

// Status for operations that return nothing on success.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string msg) {
  return tl::unexpected<Error>(Error(std::move(msg)));
}

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// A module's own refusal: `msg` with `r` (an enumerator other than its
// zero) as the reason and no errno.
template <typename E>
Error Refusal(std::string msg, E r) {
  Error e(std::move(msg));
  e.reason = static_cast<int>(r);
  return e;
}

// "context: cause" — the Go-style %w wrap; the cause's code and reason are
// kept.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.msg.size());
  m.append(context);
  m.append(": ");
  m.append(cause.msg);
  Error e(std::move(m), cause.code);
  e.reason = cause.reason;
  return e;
}

// Text of an errno value as the C library gives it ("No such file or directory").
std::string ErrnoText(int err);

// "context: <strerror(err)>", with `err` as its code.
Error ErrnoError(std::string_view context, int err);

}  // namespace base
