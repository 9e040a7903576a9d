#include "flows/acct.h"

#include <string_view>

#include "base/io.h"

namespace flows {

base::Result<bool> AcctEnabled() { return AcctEnabledAt(kAcctPath); }

base::Result<bool> AcctEnabledAt(const std::string& path) {
  // A switch file is one short line; anything longer is not "1" anyway, so
  // reading stops soon after 4096 bytes.
  constexpr size_t kMaxSwitchText = 4096;
  auto text = base::ReadFile(path, base::ReadFileOptions{.MaxBytes = kMaxSwitchText});
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxSwitchText) return false;
  std::string_view v(*text);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return false;
  v = v.substr(b, v.find_last_not_of(kSpace) - b + 1);
  return v == "1";
}

}  // namespace flows
