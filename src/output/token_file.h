// The collector token read from a file, and noticed again when the file is
// rotated.
//
// `ReadTokenFile` is pure and safe from any thread. A `TokenFile` is used by
// one thread at a time (the HTTP sink calls it under its request lock).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"

namespace output {

// The token the file at `path` holds: its content without one trailing
// newline ("\n" or "\r\n"). Errors: "read output.token_file: <cause>" and
// "output.token_file must not contain CR, LF or NUL" (the token itself never
// appears in a message).
[[nodiscard]] base::Result<std::string> ReadTokenFile(const std::string& path);

class TokenFile {
 public:
  // Reads the file once; the errors of ReadTokenFile.
  [[nodiscard]] static base::Result<TokenFile> Open(std::string path);

  const std::string& token() const { return token_; }
  const std::string& path() const { return path_; }

  // Looks at the file again when a second has passed since the last look,
  // or at once with `force`; a file whose identity, size or times changed is
  // read again. A readable, valid file replaces the token. An unreadable or
  // invalid one keeps the old token and yields its error, once for each
  // change of the file (nothing while it stays the same).
  [[nodiscard]] std::optional<base::Error> Refresh(std::chrono::steady_clock::time_point now,
                                                   bool force);

 private:
  struct Seen {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Seen& o) const;
  };
  static Seen look(const std::string& path, int* err);

  std::string path_;
  std::string token_;
  Seen seen_;
  std::chrono::steady_clock::time_point lastLook_{};
};

}  // namespace output
