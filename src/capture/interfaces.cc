#include "capture/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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

}  // namespace

base::Result<std::vector<SystemInterface>> listInterfaces() {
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
    out.push_back(SystemInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0,
                                  (a->ifa_flags & IFF_LOOPBACK) != 0, false});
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
    if (it != byName.end()) out[it->second].hasAddr = true;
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
  std::unordered_set<std::string> taken(out.begin(), out.end());
  for (const SystemInterface& ifc : *sys) {
    if (!ifc.up || ifc.loopback) continue;
    if (taken.count(ifc.name) || virt(ifc.name)) continue;
    if (!ifc.hasAddr) continue;
    out.push_back(ifc.name);
    taken.insert(ifc.name);
  }
  return out;
}

}  // namespace capture
