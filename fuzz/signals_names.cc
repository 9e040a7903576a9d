// Fuzzes what DNS signals do with a question name taken off the wire: the
// registered domain, the figures of the part left of it, and one window of
// the tables. Properties: the registered domain is a suffix of the name (or
// the name), the subdomain and its labels lie inside the name, the entropy
// stays within 8 bits a byte, and a drained window holds at most what the
// bounds allow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signals/names.h"
#include "signals/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto rd = signals::RegisteredDomains::Load();
  if (!rd) return 0;
  if (size == 0) return 0;
  const uint8_t qtype = data[0];
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view domain = (*rd)->Of(name);
  if (domain.size() > name.size() || name.substr(name.size() - domain.size()) != domain) {
    std::abort();
  }
  const signals::Subdomain sub = signals::SubdomainOf(name, domain);
  if (sub.text.size() > name.size() || sub.longestLabel > sub.text.size() ||
      sub.entropyMilli > 8000) {
    std::abort();
  }

  signals::Thresholds t;
  t.maxKeys = 4;
  t.topRows = 2;
  signals::Tables tables(**rd, t);
  const net::IPAddr client = *net::IPAddr::Parse("192.0.2.1");
  for (int i = 0; i < 3; i++) {
    tables.Observe({client, name, qtype, i == 2, 3, nullptr, std::chrono::system_clock::now()});
  }
  const signals::Drained d = tables.Drain();
  if (d.domains.size() > 4 || d.clients.size() > 4) std::abort();
  return 0;
}
