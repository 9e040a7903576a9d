// Arbitrary datagrams through the sock_diag reply decoder, as the
// attribution lookup reads them off its netlink socket (request sequence
// number 5, as in the seeds captured from the kernel), and the same bytes as
// a cgroup path through the unit naming and as a getdents64 buffer through
// the cgroup walk's record reader. Beyond memory errors, traps on a result
// the lookup relies on being consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attrib/cgroup.h"
#include "attrib/sockdiag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  attrib::SockInfo socks[4];
  size_t count = 0;
  const auto r = attrib::decodeDatagram({data, size}, 5, socks, 4, &count);
  if (r && *r == attrib::Outcome::kSockets && count == 0) __builtin_trap();
  // An error is either the kernel's (an errno) or a malformed datagram.
  if (!r && (r.error().code > 0) == r.error().Is(attrib::Refusal::kMalformed)) __builtin_trap();
  for (size_t i = 0; i < count && i < 4; i++) {
    if (!socks[i].hasCgroup && socks[i].cgroupId != 0) __builtin_trap();
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string unit = attrib::unitFromPath(text);
  if (unit.size() > size + 10) __builtin_trap();
  if (!unit.empty() && unit.find('/') != std::string::npos) __builtin_trap();
  (void)attrib::cgroup2MountFromMountinfo(text);
  attrib::forEachDirEntry({data, size}, [&](const attrib::DirEntry& d) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.name.data());
    if (p < data + 19 || p + d.name.size() > data + size) __builtin_trap();
    return true;
  });
  return 0;
}
