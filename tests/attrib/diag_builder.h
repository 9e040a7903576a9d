// Byte builders for sock_diag replies, for decoder tests and the fuzz seeds.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace attrib::testing {

inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}
inline void Put64(std::vector<uint8_t>& b, uint64_t v) {
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
}

// One netlink message; `len` overrides the header's length field when set.
inline std::vector<uint8_t> NlMsg(uint16_t type, uint32_t seq, const std::vector<uint8_t>& payload,
                                  uint32_t len = 0) {
  std::vector<uint8_t> b;
  Put32(b, len ? len : static_cast<uint32_t>(16 + payload.size()));
  Put16(b, type);
  Put16(b, 0);
  Put32(b, seq);
  Put32(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

struct DiagMsg {
  uint8_t family = AF_INET;
  uint8_t state = 1;
  uint16_t sport = 40000;
  uint32_t uid = 1000;
  uint32_t inode = 4242;
  bool withCgroup = true;
  uint64_t cgroupId = 77;
  // Extra attribute bytes appended as they are (for malformed cases).
  std::vector<uint8_t> tail;
};

inline std::vector<uint8_t> DiagPayload(const DiagMsg& m) {
  std::vector<uint8_t> b(72, 0);
  b[0] = m.family;
  b[1] = m.state;
  b[4] = static_cast<uint8_t>(m.sport >> 8);
  b[5] = static_cast<uint8_t>(m.sport);
  std::memcpy(b.data() + 64, &m.uid, 4);
  std::memcpy(b.data() + 68, &m.inode, 4);
  // An attribute the decoder ignores, first, so the walk has to step over it.
  Put16(b, 5);
  Put16(b, INET_DIAG_SHUTDOWN);
  b.push_back(0);
  b.insert(b.end(), {0, 0, 0});
  if (m.withCgroup) {
    Put16(b, 12);
    Put16(b, INET_DIAG_CGROUP_ID);
    Put64(b, m.cgroupId);
  }
  b.insert(b.end(), m.tail.begin(), m.tail.end());
  return b;
}

inline std::vector<uint8_t> ErrMsg(uint32_t seq, int32_t err) {
  std::vector<uint8_t> p;
  Put32(p, static_cast<uint32_t>(err));
  p.resize(4 + 16, 0);  // the request's header follows the code
  return NlMsg(NLMSG_ERROR, seq, p);
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace attrib::testing
