#include "flows/acct.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"

namespace flows {

base::Result<bool> AcctEnabled() { return AcctEnabledAt(kAcctPath); }

base::Result<bool> AcctEnabledAt(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A switch file is one short line; anything longer is not "1" anyway.
    if (text.size() > 4096) return false;
  }
  std::string_view v(text);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return false;
  v = v.substr(b, v.find_last_not_of(kSpace) - b + 1);
  return v == "1";
}

}  // namespace flows
