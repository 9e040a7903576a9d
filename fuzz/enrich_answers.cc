// Fuzzes the answer walk (question, CNAME chain, address answers with TTLs)
// with arbitrary payloads and holds it to the DNS parser: both accept or
// refuse the same messages and read the same header and question, and the
// walk never finds an address where the parser finds none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "dnsparse/dnsparse.h"
#include "enrich/dns_answers.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "enrich_answers fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  enrich::Answers a;
  const bool ok = enrich::WalkAnswers(in, a);
  const auto m = dnsparse::Parse(in);
  check(ok == m.has_value(), "walk and parser disagree on the message");
  if (!ok) return 0;
  check(a.Question() == m->Question, "question");
  check(a.QType == m->QType && a.ID == m->ID && a.Flags == m->Flags, "header or type");
  check(a.Response == m->Response && a.Rcode == m->Rcode, "response bit or code");
  check(a.Addrs().size() <= enrich::kMaxAddressAnswers, "too many addresses");
  check(a.CNAMEs() < enrich::kMaxChainNames, "chain too long");
  check(!m->Answers.empty() || a.Addrs().empty(), "address the parser does not see");
  check(a.Response || a.Addrs().empty(), "addresses in a query");
  for (const enrich::AddressAnswer& x : a.Addrs()) {
    check(x.Addr.valid() && !x.Addr.Is4In6(), "address form");
    check(x.TTL <= 0x7FFFFFFFu, "TTL with the top bit");
  }
  return 0;
}
