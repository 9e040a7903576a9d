#include "base/result.h"

#include <string.h>

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

Error ErrnoError(std::string_view context, int err) {
  std::string m(context);
  m.append(": ");
  m.append(ErrnoText(err));
  return Error(std::move(m), err);
}

}  // namespace base
