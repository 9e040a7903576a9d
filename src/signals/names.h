// What the signals read from a DNS name: its registered domain (through the
// system's Public Suffix List and libpsl, opened at run time), and the
// statistics of the part left of it (longest label, Shannon entropy, bytes).
//
// RegisteredDomains is loaded once and then only read: safe from any thread.
// The free functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace signals {

// Where Debian's publicsuffix package puts the list libpsl reads.
inline constexpr const char* kPublicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";

class RegisteredDomains {
 public:
  // Loads the list at `path`. Errors: "dns_signals: public suffix list
  // <path>: <cause>" (a missing file among them) and the loader's message
  // when libpsl cannot be opened.
  [[nodiscard]] static base::Result<std::unique_ptr<RegisteredDomains>> Load(
      const std::string& path = kPublicSuffixList);
  ~RegisteredDomains();
  RegisteredDomains(const RegisteredDomains&) = delete;
  RegisteredDomains& operator=(const RegisteredDomains&) = delete;

  // The registered domain of `name` (lower case, no trailing dot), as a view
  // into `name`: "a.b.example.co.uk" gives "example.co.uk". A suffix the list
  // does not know counts as one label (its default rule). A name that is
  // itself a public suffix, or empty, gives itself.
  std::string_view Of(std::string_view name) const;

  struct API;

 private:
  RegisteredDomains(const API* api, void* ctx) : api_(api), ctx_(ctx) {}
  const API* api_;
  void* ctx_;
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
