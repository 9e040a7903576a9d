// The EDNS client subnet of a DNS message (RFC 7871): read from the OPT
// record of the additional section, on demand, after Parse. Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "dnsparse/dnsparse.h"

namespace dnsparse {

struct ClientSubnet {
  uint16_t family = 0;       // 1 IPv4, 2 IPv6
  uint8_t sourcePrefix = 0;  // bits of the address the client gave
  std::array<uint8_t, 16> address{};  // zero past the prefix

  // "198.51.100.0/24", "2001:db8::/56".
  std::string Text() const;
};

enum class SubnetRead : uint8_t {
  kNone,       // no OPT record, or one without a client subnet
  kFound,
  kMalformed,  // an OPT record or option that does not hold together
};

// Walks the records after the question section of `payload` (which Parse
// accepted into `m`) to the OPT record and reads its client subnet option.
// A damaged record anywhere on the way, a second OPT record, or a subnet
// option that breaks its own rules is kMalformed: the message itself stays
// as Parse gave it. Reads nothing outside `payload`.
SubnetRead ReadClientSubnet(std::span<const uint8_t> payload, const Message& m,
                            ClientSubnet* out);

}  // namespace dnsparse
