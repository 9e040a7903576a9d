// What the signals read from a DNS name: its registered domain (through the
// system's Public Suffix List and libpsl, opened at run time, with a small
// cache of each thread's), and the statistics of the part left of it
// (longest label, Shannon entropy, bytes).
//
// RegisteredDomains is loaded once and then only read: safe from any thread
// (its caches are each thread's own). The free functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/result.h"

namespace signals {

// Where Debian's publicsuffix package puts the list libpsl reads.
inline constexpr const char* kPublicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";

// A question name in lower case, with where its dots are: one pass over the
// name gives what the lookup and the figures read.
struct LowerName {
  // False (and nothing usable) for an empty name or one of 256 bytes or more.
  bool Set(std::string_view name);
  std::string_view text() const { return {buf, len}; }

  char buf[256];
  size_t len = 0;
  // Offsets of the dots, in order.
  uint8_t dots[256];
  size_t ndots = 0;
  // Printable ASCII only, and no empty label: a name whose registered domain
  // may come from the cache of registered domains (see OfLower).
  bool plain = false;
};

class RegisteredDomains {
 public:
  // Loads the list at `path`. Errors: "dns_signals: public suffix list
  // <path>: <cause>" (a missing file among them) and the loader's message
  // when libpsl cannot be opened. Names and domains are hashed with `seed`
  // (the process's random one; a test gives a fixed one, so that the
  // cardinality estimates built on these hashes are the same on every run).
  [[nodiscard]] static base::Result<std::unique_ptr<RegisteredDomains>> Load(
      const std::string& path = kPublicSuffixList, uint64_t seed = base::ProcessSeed());
  ~RegisteredDomains();
  RegisteredDomains(const RegisteredDomains&) = delete;
  RegisteredDomains& operator=(const RegisteredDomains&) = delete;

  // The registered domain of `name` (lower case, no trailing dot), as a view
  // into `name`: "a.b.example.co.uk" gives "example.co.uk". A suffix the list
  // does not know counts as one label (its default rule). A name that is
  // itself a public suffix, or empty, gives itself.
  std::string_view Of(std::string_view name) const;

  // The same answer as Of(n.text()), with the domain's
  // base::HashBytes(domain, seed()), from the calling thread's caches where
  // it can: `nameHash` is the name's hash with that seed.
  struct Found {
    std::string_view domain;  // into n.text()
    uint64_t hash = 0;
  };
  Found OfLower(const LowerName& n, uint64_t nameHash) const;

  // The seed of every hash above.
  uint64_t seed() const { return seed_; }

  struct API;

 private:
  RegisteredDomains(const API* api, void* ctx, std::vector<uint64_t> ruleTails, uint64_t seed);
  // Of, and whether the list named a registered domain (not the name itself).
  std::string_view lookup(std::string_view name, bool* registered) const;
  // Whether every name under `domain` (a registered domain) has it for its
  // registered domain too: no rule of the list lies below it.
  bool settles(std::string_view domain) const;

  const API* api_;
  void* ctx_;
  const uint64_t seed_;
  // The hashes of every tail of every rule ("kawasaki.jp" and "jp" of
  // "*.kawasaki.jp"), open addressing, 0 for an empty slot. Hashes that
  // collide only keep a domain out of the first cache.
  const std::vector<uint64_t> ruleTails_;
  const uint32_t id_;  // tells this list's cache entries from others'
};

// The part of `name` left of `domain` (without the dot between them), and
// its figures.
struct Subdomain {
  std::string_view text;      // "x7f.k2" of "x7f.k2.example.com"
  uint32_t longestLabel = 0;  // in bytes, of the labels in `text`
  // Shannon entropy of the bytes of `text` other than dots, in thousandths
  // of a bit per byte; 0 for an empty text.
  uint32_t entropyMilli = 0;
};
Subdomain SubdomainOf(std::string_view name, std::string_view domain);

}  // namespace signals
