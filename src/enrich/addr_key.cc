#include "enrich/addr_key.h"

namespace enrich {

net::IPAddr AddrKey::ToIPAddr() const {
  if (family == 4) return net::IPAddr::FromV4Bytes(bytes.data());
  if (family == 6) return net::IPAddr::FromV6Bytes(bytes.data());
  return net::IPAddr();
}

uint64_t HashAddr(const AddrKey& k, uint64_t seed) {
  return Mix64(seed ^ Mix64(k.Lo() ^ (uint64_t{k.family} << 56)) ^
               Mix64(k.Hi() + 0x9e3779b97f4a7c15ULL));
}

}  // namespace enrich
