#include "output/peers.h"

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

bool ConnectedPeers::Contains(const net::IPAddr& addr, uint16_t port) const {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [a, p] : peers_) {
    if (p == port && a == addr) return true;
  }
  return false;
}

}  // namespace output
