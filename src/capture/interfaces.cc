#include "capture/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>


#include "base/ascii.h"
#include "base/fd.h"

namespace capture {
namespace {

// Names that container runtimes, hypervisors, overlays and bridges give their
// devices; traffic on them is seen again on the host's real interface.
constexpr std::array<std::string_view, 15> kVirtualPrefixes = {
    "veth", "docker", "br-",  "virbr", "cni",   "flannel", "cali",  "tun",
    "tap",  "vxlan",  "kube-", "nomad", "ovs-", "lxcbr",   "weave",
};

bool isAuto(std::string_view s) { return base::EqualFold(s, "auto"); }

// The kernel's link type of `name`, asked of the namespace this thread is in.
base::Result<uint16_t> linkTypeOf(const std::string& name) {
  // The name must leave room for its terminating zero in ifr_name, so with IFNAMSIZ at 16 the
  // longest accepted name has 15 characters. A longer one cannot belong to a device and gets the
  // same error as a missing one.
  if (name.size() >= IFNAMSIZ) return base::Fail(base::ErrnoText(ENODEV));
  // The socket is only a handle for the ioctl: device queries work on a socket of any family, and
  // this one needs no network protocol or privilege.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoText(errno));
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) return base::Fail(base::ErrnoText(errno));
  return static_cast<uint16_t>(ifr.ifr_hwaddr.sa_family);
}

// One link as the kernel's link dump reports it.
struct LinkInfo {
  // Unique only within one namespace.
  int index = 0;
  std::string name;
  unsigned flags = 0;
  uint16_t type = 0;
  std::string kind;   // "vlan", "macvlan", "veth", ...; "" for a plain device
  int lower = 0;      // the link's own link (IFLA_LINK) in this namespace, or 0
};

// Every link of the namespace this thread is in, in the kernel's order.
base::Result<std::vector<LinkInfo>> dumpLinks() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return base::Fail(base::ErrnoError("netlink socket", errno));
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  if (::send(fd.get(), &req, sizeof req, 0) < 0) {
    return base::Fail(base::ErrnoError("netlink link dump", errno));
  }
  std::vector<LinkInfo> out;
  std::vector<char> buf(32768);
  for (;;) {
    // The dump arrives as several datagrams, each holding several messages, so reading goes on
    // until NLMSG_DONE; links gathered before a failure are discarded.
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("netlink link dump", errno));
    }
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) return out;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        // The kernel sends the error as a negative errno, so -1 becomes 1 (EPERM).
        return base::Fail(base::ErrnoError("netlink link dump", -e->error));
      }
      if (nh->nlmsg_type != RTM_NEWLINK) continue;
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
      LinkInfo link;
      link.index = ifi->ifi_index;
      link.flags = ifi->ifi_flags;
      link.type = ifi->ifi_type;
      bool lowerElsewhere = false;
      int alen = static_cast<int>(IFLA_PAYLOAD(nh));
      for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen)) {
        const auto* data = static_cast<const char*>(RTA_DATA(rta));
        const size_t size = RTA_PAYLOAD(rta);
        switch (rta->rta_type) {
          case IFLA_IFNAME:
            link.name.assign(data, strnlen(data, size));
            break;
          case IFLA_LINK:
            // A payload too short for an index leaves lower at 0, meaning no link below.
            if (size >= sizeof(int)) std::memcpy(&link.lower, data, sizeof(int));
            break;
          case IFLA_LINK_NETNSID:
            // The link below lives in another namespace: its index means
            // nothing here.
            lowerElsewhere = true;
            break;
          // The kind is nested one level down: this attribute's payload is itself a list of
          // attributes, walked with its own remaining length so that the outer walk is
          // undisturbed.
          case IFLA_LINKINFO: {
            int ilen = static_cast<int>(size);
            for (auto* in = static_cast<rtattr*>(RTA_DATA(rta)); RTA_OK(in, ilen);
                 in = RTA_NEXT(in, ilen)) {
              if (in->rta_type != IFLA_INFO_KIND) continue;
              const auto* k = static_cast<const char*>(RTA_DATA(in));
              link.kind.assign(k, strnlen(k, RTA_PAYLOAD(in)));
            }
            break;
          }
          default:
            break;
        }
      }
      // Decided only after all attributes are read, so the order of IFLA_LINK and
      // IFLA_LINK_NETNSID does not matter. A link that names itself has nothing below it.
      if (lowerElsewhere || link.lower == link.index) link.lower = 0;
      out.push_back(std::move(link));
    }
  }
}

}  // namespace

// Wider than the "auto" search, which takes ARPHRD_ETHER alone: loopback can be captured, but only
// when named explicitly.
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

// For a GRE tunnel the error reads "not an Ethernet link (link type gre)".
base::Status checkEthernet(const std::string& name) {
  auto type = linkTypeOf(name);
  if (!type) return base::Fail(type.error());
  if (!carriesEthernet(*type)) {
    return base::Fail("not an Ethernet link (link type " + linkTypeName(*type) + ")");
  }
  return {};
}

base::Status checkCapturable(const std::string& name) {
  if (if_nametoindex(name.c_str()) == 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError("capture: interface " + name, err));
  }
  if (auto st = checkEthernet(name); !st) {
    return base::Fail(base::Wrap("capture: interface " + name, st.error()));
  }
  return {};
}

base::Result<std::vector<SystemInterface>> listInterfaces() {
  auto links = dumpLinks();
  if (!links) return base::Fail(links.error());
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);

  std::vector<SystemInterface> out;
  std::unordered_map<std::string, size_t> byName;
  std::unordered_map<int, std::string> nameOf;
  // Filled completely before the next loop, since a VLAN may be listed ahead of the link it is
  // stacked on.
  for (const LinkInfo& l : *links) nameOf.emplace(l.index, l.name);
  for (const LinkInfo& l : *links) {
    if (byName.count(l.name)) continue;
    SystemInterface ifc;
    ifc.name = l.name;
    ifc.up = (l.flags & IFF_UP) != 0;
    ifc.loopback = (l.flags & IFF_LOOPBACK) != 0;
    ifc.linkType = l.type;
    // The kind has to be tested because other devices report a lower link too: a macvlan names its
    // base device and a veth its peer, and neither is a VLAN parent.
    if (l.kind == "vlan" && l.lower != 0) {
      auto it = nameOf.find(l.lower);
      if (it != nameOf.end()) ifc.parent = it->second;
    }
    byName.emplace(l.name, out.size());
    out.push_back(std::move(ifc));
  }
  // Addresses are named by their label, which for an alias is "<name>:<tag>".
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::string_view name = a->ifa_name;
    // The whole label is tried first and cut at the colon only if that fails: "eth0:1" is not a
    // link, so its address counts for "eth0".
    auto it = byName.find(std::string(name));
    if (it == byName.end()) {
      const size_t colon = name.find(':');
      if (colon != std::string_view::npos) it = byName.find(std::string(name.substr(0, colon)));
    }
    if (it != byName.end()) out[it->second].hasAddr = true;
  }
  return out;
}

// The prefix must match in full: "br-12ab" is virtual by name, while "br0" is not.
bool isVirtual(std::string_view name, std::string_view sysClassNet) {
  if (name.starts_with('.')) return true;
  for (std::string_view p : kVirtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
  // A bridge port or bond member: its traffic is seen on the master.
  std::string path(sysClassNet);
  // For "eth1" this gives "/sys/class/net/eth1/master". Any failure of stat, not just a missing
  // entry, counts as having no master.
  path.append("/").append(name).append("/master");
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string autoSkipReason(const SystemInterface& ifc, const VirtualCheck& virt) {
  if (!ifc.up) return "down";
  if (ifc.loopback) return "loopback";
  // The socket filter and the decoder read Ethernet frames; a tunnel's
  // frames start at the IP header and would be misread.
  if (ifc.linkType != ARPHRD_ETHER) return "link type " + linkTypeName(ifc.linkType);
  if (virt(ifc.name)) return "virtual";
  if (!ifc.hasAddr) return "no address";
  return {};
}

std::string describeSkipped(const std::vector<SystemInterface>& sys, const VirtualCheck& virt) {
  if (sys.empty()) return "no interfaces";
  std::string out;
  for (const SystemInterface& ifc : sys) {
    if (!out.empty()) out += ", ";
    const std::string why = autoSkipReason(ifc, virt);
    out += ifc.name + " (" + (why.empty() ? "usable" : why) + ")";
  }
  return out;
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
  std::unordered_set<std::string> taken(out.begin(), out.end());
  for (const SystemInterface& ifc : *sys) {
    if (taken.count(ifc.name) || !autoSkipReason(ifc, virt).empty()) continue;
    out.push_back(ifc.name);
    taken.insert(ifc.name);
  }
  return out;
}

// For names {"eth0", "eth0.10"}, where eth0 is the parent of eth0.10, the result is {true, false}.
// Answers match names by position, repeated names included; a name missing from sys has no known
// parent and marks nothing.
std::vector<bool> carriesCapturedVlans(const std::vector<std::string>& names,
                                       const std::vector<SystemInterface>& sys) {
  std::unordered_map<std::string, std::string> parentOf;
  for (const SystemInterface& ifc : sys) {
    if (!ifc.parent.empty()) parentOf.emplace(ifc.name, ifc.parent);
  }
  std::unordered_set<std::string> parents;
  for (const std::string& n : names) {
    auto it = parentOf.find(n);
    if (it != parentOf.end()) parents.insert(it->second);
  }
  std::vector<bool> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(parents.count(n) > 0);
  return out;
}

}  // namespace capture
