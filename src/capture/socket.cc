#include "capture/socket.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "capture/bpf.h"
#include "capture/interfaces.h"

namespace capture {
namespace {

// A socket that receives nothing yet and carries the filter. Protocol 0: the
// socket receives nothing until bind names the protocol, so no unfiltered
// frame, and no frame of another interface, is ever queued on it before the
// filter and the binding are in place.
base::Result<base::UniqueFd> filteredSocket(const std::string& name, const sock_fprog& fp) {
  base::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    return base::Fail("capture: socket on " + name + ": " + base::ErrnoText(err) +
                      " (need CAP_NET_RAW)");
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError("capture: attach filter on " + name, err));
  }
  return fd;
}

base::Status bindTo(const base::UniqueFd& fd, const std::string& name, unsigned index) {
  sockaddr_ll sll;
  std::memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = (htons)(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError("capture: bind " + name, err));
  }
  return {};
}

}  // namespace

std::vector<sock_filter> refusingVlanTagged(std::span<const sock_filter> prog) {
  std::vector<sock_filter> out = {
      // A = 1 when the frame came with a tag, now held beside it.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
               static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)),
      // No tag: on to the program (jumps there are relative, so it runs as is).
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  out.insert(out.end(), prog.begin(), prog.end());
  return out;
}

base::Result<PacketSocket> openPacketSocket(const std::string& name, const sock_fprog& fp,
                                            int bufBytes, ReadMode mode) {
  if (auto st = checkCapturable(name); !st) return base::Fail(st.error());
  const unsigned index = if_nametoindex(name.c_str());
  const int err = index == 0 ? errno : 0;
  if (index == 0) return base::Fail(base::ErrnoError("capture: interface " + name, err));

  PacketSocket out;
  auto fd = filteredSocket(name, fp);
  if (!fd) return base::Fail(fd.error());
  out.fd = std::move(*fd);

  if (mode == ReadMode::kRing) {
    size_t budget = bufBytes > 0 ? static_cast<size_t>(bufBytes) : 0;
    if (budget == 0) {
      int def = 0;
      socklen_t len = sizeof def;
      if (::getsockopt(out.fd.get(), SOL_SOCKET, SO_RCVBUF, &def, &len) == 0 && def > 0) {
        budget = static_cast<size_t>(def);
      }
    }
    auto ring = RxRing::Attach(out.fd.get(), ringLayout(budget));
    if (ring) {
      out.ring.emplace(std::move(*ring));
    } else {
      out.note = "DNS capture: " + name + ": no packet ring (" + ring.error().text() +
                 "), reading frame by frame";
      // The refused request may have left the socket half set up: start over
      // with a plain one.
      auto plain = filteredSocket(name, fp);
      if (!plain) return base::Fail(plain.error());
      out.fd = std::move(*plain);
    }
  }
  if (!out.ring && bufBytes > 0) {
    // The kernel may cap or refuse this; the default buffer still works.
    (void)::setsockopt(out.fd.get(), SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
  }
  if (auto st = bindTo(out.fd, name, index); !st) return base::Fail(st.error());
  return out;
}

}  // namespace capture
