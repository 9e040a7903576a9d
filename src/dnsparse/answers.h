// The addresses a DNS response gives for its first question, following CNAME
// chains, each with its time to live: what the enrichment's name table keeps.
//
// The walk reads the answer section only, from where Parse stopped
// (Message::AnswersAt), so a message's header and question are read once.
// Stateless; any number of threads may call WalkAnswers at once, each with its
// own output, which is a fixed-size value: reusing one allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnsparse/dnsparse.h"
#include "dnsparse/wire.h"
#include "net/addr_key.h"
#include "net/ip.h"

namespace dnsparse {

// Most addresses kept per message, most names in one CNAME chain (the
// question included).
inline constexpr size_t kMaxAddressAnswers = kMaxAnswers;
inline constexpr size_t kMaxChainNames = 9;

// One address answer as the name table keys it.
struct KeyedAnswer {
  net::AddrKey Addr;  // IPv4-mapped IPv6 kept as plain IPv4
  uint32_t TTL = 0;   // seconds; the smallest TTL on the way from the question
};

// The same as an IP address.
struct AddressAnswer {
  net::IPAddr Addr;  // IPv4-mapped IPv6 reported as plain IPv4
  uint32_t TTL = 0;
};

struct Answers {
  // The addresses in record order, as the name table takes them.
  std::span<const KeyedAnswer> Keys() const { return {keys_.data(), count_}; }
  // The same as IP addresses: a copy, for checks and display.
  std::vector<AddressAnswer> Addrs() const;
  // Number of CNAME records followed from the question.
  size_t CNAMEs() const { return chainLen_ == 0 ? 0 : chainLen_ - 1; }

 private:
  friend void WalkAnswers(std::span<const uint8_t>, const Message&, Answers&);
  std::array<KeyedAnswer, kMaxAddressAnswers> keys_{};
  size_t count_ = 0;
  size_t chainLen_ = 0;
  // The walk's room for names it must read as text (an owner, and the CNAME
  // targets read through a pointer), kept here so that a reused output
  // spares each walk setting it up.
  std::array<NameText, kMaxChainNames> texts_;
};

// Reads into `out` the address answers of `payload`, which `m` must be the
// successful parse of. An address answer counts when its owner is the
// question name or a name reached from it by CNAME records of the same
// message (in any order); records of other owners, other classes than the
// question's, and addresses beyond kMaxAddressAnswers are left out; damage in
// the answer section ends the walk. Queries have no addresses. TTLs with the
// top bit set count as zero (RFC 2181 section 8). A response in which the
// parser found no address (m.Answers empty) has none here either, so callers
// may skip the walk for it.
void WalkAnswers(std::span<const uint8_t> payload, const Message& m, Answers& out);

}  // namespace dnsparse
