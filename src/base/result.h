// Error values shared by every subsystem.
//
// Failures travel upward as `Error` values carrying their final message text
// and, where the system gave one, the errno value behind it; each layer adds
// its context with `Wrap`, so "read config: open x: No such file or directory"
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

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  Error(std::string m, int c) : msg(std::move(m)), code(c) {}
  const std::string& text() const { return msg; }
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

// "context: cause" — the Go-style %w wrap; the cause's code is kept.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.msg.size());
  m.append(context);
  m.append(": ");
  m.append(cause.msg);
  return Error(std::move(m), cause.code);
}

// Text of an errno value as the C library gives it ("No such file or directory").
std::string ErrnoText(int err);

// "context: <strerror(err)>", with `err` as its code.
Error ErrnoError(std::string_view context, int err);

}  // namespace base
