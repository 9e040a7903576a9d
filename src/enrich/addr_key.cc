#include "enrich/addr_key.h"

namespace enrich {

net::IPAddr AddrKey::ToIPAddr() const {
  if (family == 4) return net::IPAddr::FromV4Bytes(bytes.data());
  if (family == 6) return net::IPAddr::FromV6Bytes(bytes.data());
  return net::IPAddr();
}

}  // namespace enrich
