// Choice of the interfaces to capture on: explicit names as given, plus, for
// the entry "auto", every interface that is up, not loopback, not virtual and
// has an address.
//
// Internal to the capture. Reads system state only; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace capture {

// One system interface as the "auto" search sees it.
struct SystemInterface {
  std::string name;
  bool up = false;        // administratively up
  bool loopback = false;  // IFF_LOOPBACK
  bool hasAddr = false;   // at least one IPv4 or IPv6 address (link-local too)
};

// The system's interfaces in the order the kernel lists them (by index).
[[nodiscard]] base::Result<std::vector<SystemInterface>> listInterfaces();

// True for names starting with "." or a virtual-device prefix ("veth",
// "docker", "br-", ...), and for interfaces enslaved to a master device
// (<sysClassNet>/<name>/master exists).
bool isVirtual(std::string_view name, std::string_view sysClassNet = "/sys/class/net");

using InterfaceLister = std::function<base::Result<std::vector<SystemInterface>>()>;
using VirtualCheck = std::function<bool(std::string_view)>;

// The names to open for `requested`: the explicit names first, in order and
// with duplicates kept, then (when some entry is "auto", in any letter case)
// each qualifying system interface not already named. The lister is only
// called for "auto"; its failure gives "capture: enumerate interfaces: %w".
[[nodiscard]] base::Result<std::vector<std::string>> resolveInterfaces(
    const std::vector<std::string>& requested, const InterfaceLister& list = listInterfaces,
    const VirtualCheck& virt = [](std::string_view n) { return isVirtual(n); });

}  // namespace capture
