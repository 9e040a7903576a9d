#include "enrich/addr_key.h"

#include <cstring>

namespace enrich {

AddrKey AddrKey::From(const net::IPAddr& a) {
  AddrKey k;
  if (a.Is4In6()) {
    k.family = 4;
    std::memcpy(k.bytes.data(), a.bytes() + 12, 4);
  } else if (a.Is4()) {
    k.family = 4;
    std::memcpy(k.bytes.data(), a.bytes(), 4);
  } else if (a.Is6()) {
    k.family = 6;
    std::memcpy(k.bytes.data(), a.bytes(), 16);
  }
  return k;
}

net::IPAddr AddrKey::ToIPAddr() const {
  if (family == 4) return net::IPAddr::FromV4Bytes(bytes.data());
  if (family == 6) return net::IPAddr::FromV6Bytes(bytes.data());
  return net::IPAddr();
}

uint64_t HashAddr(const AddrKey& k, uint64_t seed) {
  uint64_t lo, hi;
  std::memcpy(&lo, k.bytes.data(), 8);
  std::memcpy(&hi, k.bytes.data() + 8, 8);
  return Mix64(seed ^ Mix64(lo ^ (uint64_t{k.family} << 56)) ^ Mix64(hi + 0x9e3779b97f4a7c15ULL));
}

}  // namespace enrich
