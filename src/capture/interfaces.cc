#include "capture/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <unordered_set>


#include "base/fd.h"

namespace capture {
namespace {

// Names that container runtimes, hypervisors, overlays and bridges give their
// devices; traffic on them is seen again on the host's real interface.
constexpr std::array<std::string_view, 15> kVirtualPrefixes = {
    "veth", "docker", "br-",  "virbr", "cni",   "flannel", "cali",  "tun",
    "tap",  "vxlan",  "kube-", "nomad", "ovs-", "lxcbr",   "weave",
};

bool isAuto(std::string_view s) {
  static constexpr std::string_view kAuto = "auto";
  if (s.size() != kAuto.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuto[i]) return false;
  }
  return true;
}

// The kernel's link type of `name`, asked of the namespace this thread is in.
base::Result<uint16_t> linkTypeOf(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return base::Fail(base::ErrnoText(ENODEV));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoText(errno));
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) return base::Fail(base::ErrnoText(errno));
  return static_cast<uint16_t>(ifr.ifr_hwaddr.sa_family);
}

// The link a VLAN sub-interface rides on: sysfs marks a VLAN in its uevent
// and links it to the device below it ("lower_<name>").
std::string vlanParentOf(std::string_view sysClassNet, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sysClassNet) / name;
  std::ifstream uevent(dir / "uevent");
  bool vlan = false;
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=vlan") vlan = true;
  }
  if (!vlan) return {};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with("lower_")) return entry.substr(6);
  }
  return {};
}

}  // namespace

bool carriesEthernet(uint16_t linkType) {
  return linkType == ARPHRD_ETHER || linkType == ARPHRD_LOOPBACK;
}

std::string linkTypeName(uint16_t linkType) {
  switch (linkType) {
    case ARPHRD_ETHER:
      return "ether";
    case ARPHRD_LOOPBACK:
      return "loopback";
    case ARPHRD_NONE:
      return "none";
    case ARPHRD_TUNNEL:
      return "ipip";
    case ARPHRD_TUNNEL6:
      return "ip6tnl";
    case ARPHRD_IPGRE:
      return "gre";
    case ARPHRD_SIT:
      return "sit";
    case ARPHRD_PPP:
      return "ppp";
    case ARPHRD_INFINIBAND:
      return "infiniband";
    case ARPHRD_IEEE80211_RADIOTAP:
      return "radiotap";
  }
  return std::to_string(linkType);
}

base::Status checkEthernet(const std::string& name) {
  auto type = linkTypeOf(name);
  if (!type) return base::Fail(type.error());
  if (!carriesEthernet(*type)) {
    return base::Fail("not an Ethernet link (link type " + linkTypeName(*type) + ")");
  }
  return {};
}

base::Result<std::vector<SystemInterface>> listInterfaces(std::string_view sysClassNet) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);

  // Links come first as AF_PACKET entries, in the kernel's order; addresses
  // follow, named by their label, which for an alias is "<name>:<tag>".
  std::vector<SystemInterface> out;
  std::unordered_map<std::string, size_t> byName;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (byName.count(a->ifa_name)) continue;
    byName.emplace(a->ifa_name, out.size());
    SystemInterface ifc;
    ifc.name = a->ifa_name;
    ifc.up = (a->ifa_flags & IFF_UP) != 0;
    ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ifc.linkType = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_hatype;
    out.push_back(std::move(ifc));
  }
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::string_view name = a->ifa_name;
    auto it = byName.find(std::string(name));
    if (it == byName.end()) {
      const size_t colon = name.find(':');
      if (colon != std::string_view::npos) it = byName.find(std::string(name.substr(0, colon)));
    }
    if (it == byName.end()) {
      // A link with no link-layer address (tun, WireGuard, PPP) has no link
      // entry; its addresses still name it. Listed all the same, with the
      // kernel's link type, so that the choice below is made on that type.
      const std::string link(name.substr(0, name.find(':')));
      SystemInterface ifc;
      ifc.name = link;
      ifc.up = (a->ifa_flags & IFF_UP) != 0;
      ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      auto type = linkTypeOf(link);
      ifc.linkType = type ? *type : ARPHRD_VOID;
      it = byName.emplace(link, out.size()).first;
      out.push_back(std::move(ifc));
    }
    out[it->second].hasAddr = true;
  }
  for (SystemInterface& ifc : out) {
    if (ifc.linkType == ARPHRD_ETHER) ifc.vlanParent = vlanParentOf(sysClassNet, ifc.name);
  }
  return out;
}

bool isVirtual(std::string_view name, std::string_view sysClassNet) {
  if (name.starts_with('.')) return true;
  for (std::string_view p : kVirtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
  // A bridge port or bond member: its traffic is seen on the master.
  std::string path(sysClassNet);
  path.append("/").append(name).append("/master");
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::vector<std::string>> resolveInterfaces(const std::vector<std::string>& requested,
                                                         const InterfaceLister& list,
                                                         const VirtualCheck& virt) {
  bool wantAuto = false;
  std::vector<std::string> out;
  for (const std::string& r : requested) {
    if (isAuto(r)) {
      wantAuto = true;
    } else {
      out.push_back(r);
    }
  }
  if (!wantAuto) return out;

  auto sys = list();
  if (!sys) return base::Fail(base::Wrap("capture: enumerate interfaces", sys.error()));
  std::unordered_map<std::string, std::string> parent;
  for (const SystemInterface& ifc : *sys) {
    if (!ifc.vlanParent.empty()) parent.emplace(ifc.name, ifc.vlanParent);
  }
  // The links `name` rides on, nearest first (QinQ stacks two). Bounded, in
  // case a lister reports a loop.
  auto below = [&](const std::string& name) {
    std::vector<std::string> chain;
    std::string cur = name;
    for (int depth = 0; depth < 8; depth++) {
      auto it = parent.find(cur);
      if (it == parent.end()) break;
      cur = it->second;
      chain.push_back(cur);
    }
    return chain;
  };

  const std::unordered_set<std::string> named(out.begin(), out.end());
  std::unordered_set<std::string> underNamed;  // links a named VLAN rides on
  for (const std::string& n : out) {
    for (std::string& p : below(n)) underNamed.insert(std::move(p));
  }
  std::vector<std::string> found;
  for (const SystemInterface& ifc : *sys) {
    if (!ifc.up || ifc.loopback || ifc.linkType != ARPHRD_ETHER) continue;
    if (named.count(ifc.name) || virt(ifc.name)) continue;
    if (!ifc.hasAddr) continue;
    if (std::find(found.begin(), found.end(), ifc.name) != found.end()) continue;
    found.push_back(ifc.name);
  }
  // Each message once: a VLAN sub-interface goes when a link below it is
  // captured, since that link sees the sub-interface's frames too.
  std::unordered_set<std::string> captured(named.begin(), named.end());
  captured.insert(found.begin(), found.end());
  for (const std::string& f : found) {
    if (underNamed.count(f)) continue;
    bool covered = false;
    for (const std::string& p : below(f)) covered = covered || captured.count(p) > 0;
    if (!covered) out.push_back(f);
  }
  return out;
}

}  // namespace capture
