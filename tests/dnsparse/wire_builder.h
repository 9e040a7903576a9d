// Small helpers that spell out DNS wire bytes for the parser's tests, so that
// each case shows its layout (header, names, records) instead of a hex blob.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dnsparse::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

inline Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Flag words used below.
inline constexpr uint16_t kQuery = 0x0100;     // RD
inline constexpr uint16_t kResponse = 0x8180;  // QR RD RA

inline Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
                    uint16_t ar = 0) {
  return Cat({U16(id), U16(flags), U16(qd), U16(an), U16(ns), U16(ar)});
}

// Labels only, without the terminating zero (to be followed by Ptr or Root).
inline Bytes Labels(std::initializer_list<std::string_view> labels) {
  Bytes out;
  for (std::string_view l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

inline Bytes Root() { return {0}; }

// A complete uncompressed name.
inline Bytes Name(std::initializer_list<std::string_view> labels) {
  return Cat({Labels(labels), Root()});
}

// A compression pointer to `off`.
inline Bytes Ptr(uint16_t off) {
  return {static_cast<uint8_t>(0xC0 | (off >> 8)), static_cast<uint8_t>(off)};
}

// Question: name, type, class IN.
inline Bytes Q(const Bytes& name, uint16_t type) { return Cat({name, U16(type), U16(1)}); }

// Resource record with its own TTL and class (IN unless given).
inline Bytes RR(const Bytes& owner, uint16_t type, uint32_t ttl, const Bytes& rdata,
                uint16_t cls = 1) {
  return Cat(
      {owner, U16(type), U16(cls), U32(ttl), U16(static_cast<uint16_t>(rdata.size())), rdata});
}

// Resource record: owner, type, class IN, TTL 300, data length, data.
inline Bytes RR(const Bytes& owner, uint16_t type, const Bytes& rdata) {
  return RR(owner, type, 300, rdata);
}

inline Bytes A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

}  // namespace dnsparse::testing
