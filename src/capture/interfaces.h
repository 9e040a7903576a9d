// Choice of the interfaces to capture on: explicit names as given, plus, for
// the entry "auto", every Ethernet interface that is up, not loopback, not
// virtual and has an address; and which of them carry a captured VLAN.
//
// Internal to the capture. Reads system state only; safe from any thread.
#pragma once

#include <net/if_arp.h>

#include <cstdint>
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
  uint16_t linkType = ARPHRD_ETHER;  // the kernel's link type (ARPHRD_*)
  // For a VLAN, the link it is stacked on (when that link is in the same
  // namespace); "" otherwise.
  std::string parent;
};

// The system's interfaces in the order the kernel lists them (by index), links
// without a link-layer address (tun, WireGuard, PPP) included.
[[nodiscard]] base::Result<std::vector<SystemInterface>> listInterfaces();

// True for the link types whose frames start with an Ethernet header, the
// only frames the socket filter and the decoder read: Ethernet, and loopback,
// which the kernel gives an Ethernet header of zeros.
bool carriesEthernet(uint16_t linkType);

// A short name for a link type in messages: "ipip", "gre", "none", ... or the
// number.
std::string linkTypeName(uint16_t linkType);

// Succeeds for an interface whose frames carry an Ethernet header (see
// carriesEthernet); else "not an Ethernet link (link type %s)", or the
// system's error ("No such device").
[[nodiscard]] base::Status checkEthernet(const std::string& name);

// Succeeds for an interface that exists and carries Ethernet frames; else
// "capture: interface %s: %w" with the system's error ("No such device") or
// checkEthernet's. Asks the kernel only: opens no packet socket.
[[nodiscard]] base::Status checkCapturable(const std::string& name);

// True for names starting with "." or a virtual-device prefix ("veth",
// "docker", "br-", ...), and for interfaces enslaved to a master device
// (<sysClassNet>/<name>/master exists).
bool isVirtual(std::string_view name, std::string_view sysClassNet = "/sys/class/net");

using InterfaceLister = std::function<base::Result<std::vector<SystemInterface>>()>;
using VirtualCheck = std::function<bool(std::string_view)>;

// Why "auto" passes over `ifc`: "down", "loopback", "link type %s" (frames
// without an Ethernet header), "virtual" (a container's or bridge's side, or
// enslaved: its traffic shows on another link too) or "no address"; "" when
// it qualifies.
std::string autoSkipReason(const SystemInterface& ifc, const VirtualCheck& virt);

// What the "auto" search saw, for the message that finds nothing: each
// system interface with the reason it was passed over ("lo (loopback), eth0
// (down)"), or "no interfaces" when there are none.
std::string describeSkipped(const std::vector<SystemInterface>& sys, const VirtualCheck& virt);

// The names to open for `requested`: the explicit names first, in order and
// with duplicates kept, then (when some entry is "auto", in any letter case)
// each qualifying system interface not already named. The
// lister is only called for "auto"; its failure gives "capture: enumerate
// interfaces: %w".
[[nodiscard]] base::Result<std::vector<std::string>> resolveInterfaces(
    const std::vector<std::string>& requested,
    const InterfaceLister& list = listInterfaces,
    const VirtualCheck& virt = [](std::string_view n) { return isVirtual(n); });

// For each of `names`, whether a VLAN stacked directly on it is among
// `names` too. The kernel shows such a link every frame of its VLANs, without
// the tag, before the VLAN's own sockets see it; its socket must take no
// frame that carried a tag, or each message on the VLAN would count twice.
// (The VLAN's socket is the one to keep: it sees its frames both ways on any
// card, where the link below misses those sent by a card that leaves the tag
// in the frame.)
std::vector<bool> carriesCapturedVlans(const std::vector<std::string>& names,
                                       const std::vector<SystemInterface>& sys);

}  // namespace capture
