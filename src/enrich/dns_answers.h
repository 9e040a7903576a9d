// The part of a DNS message the enrichment tables need: header, the first
// question (name, type, class) and the addresses the answer section gives for
// that question, following CNAME chains, each with its time to live.
//
// Stateless; any number of threads may call WalkAnswers at once, each with its
// own output. The output is a fixed-size value: reusing one allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dnsparse/dnsparse.h"
#include "net/ip.h"

namespace enrich {

// Most addresses kept per message, most names in one CNAME chain (the
// question included).
inline constexpr size_t kMaxAddressAnswers = dnsparse::kMaxAnswers;
inline constexpr size_t kMaxChainNames = 9;

struct AddressAnswer {
  net::IPAddr Addr;  // IPv4-mapped IPv6 reported as plain IPv4
  uint32_t TTL = 0;  // seconds; the smallest TTL on the way from the question
};

struct Answers {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  bool Response = false;
  uint8_t Rcode = 0;
  uint16_t QType = 0;
  uint16_t QClass = 0;
  // The question name as dnsparse::Message::Question spells it.
  std::string_view Question() const { return {question_.data(), questionLen_}; }
  std::span<const AddressAnswer> Addrs() const { return {addrs_.data(), count_}; }
  // Number of CNAME records followed from the question.
  size_t CNAMEs() const { return chainLen_ == 0 ? 0 : chainLen_ - 1; }

 private:
  friend bool WalkAnswers(std::span<const uint8_t>, Answers&);
  std::array<char, 256> question_{};
  size_t questionLen_ = 0;
  std::array<AddressAnswer, kMaxAddressAnswers> addrs_{};
  size_t count_ = 0;
  size_t chainLen_ = 0;
};

// Reads `payload` into `out`. False (and `out` unspecified) when the header or
// the first question is short or damaged; damage in the answer section only
// ends the walk. An address answer counts when its owner is the question name
// or a name reached from it by CNAME records of the same message (in any
// order); records of other owners, other classes than the question's, and
// addresses beyond kMaxAddressAnswers are left out. Queries have no addresses.
// TTLs with the top bit set count as zero (RFC 2181 section 8).
[[nodiscard]] bool WalkAnswers(std::span<const uint8_t> payload, Answers& out);

}  // namespace enrich
