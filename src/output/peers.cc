#include "output/peers.h"

#include <netinet/in.h>

#include <algorithm>

namespace output {

void ConnectedPeers::Note(const net::IPAddr& addr, uint16_t port) {
  const net::IPAddr a = addr.Is4In6() ? addr.Unmap() : addr;
  std::lock_guard<std::mutex> lk(mu_);
  const std::pair<net::IPAddr, uint16_t> p{a, port};
  if (std::find(peers_.begin(), peers_.end(), p) != peers_.end()) return;
  if (peers_.size() == kMax) peers_.erase(peers_.begin());
  peers_.push_back(p);
  count_.store(peers_.size(), std::memory_order_release);
}

void ConnectedPeers::Note(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    Note(net::IPAddr::FromV4Bytes(reinterpret_cast<const uint8_t*>(&in->sin_addr)),
         ntohs(in->sin_port));
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    Note(net::IPAddr::FromV6Bytes(in6->sin6_addr.s6_addr), ntohs(in6->sin6_port));
  }
}

bool ConnectedPeers::Contains(const net::IPAddr& addr, uint16_t port) const {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [a, p] : peers_) {
    if (p == port && a == addr) return true;
  }
  return false;
}

}  // namespace output
