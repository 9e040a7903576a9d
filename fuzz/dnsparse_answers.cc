// Fuzzes the answer walk (CNAME chain, address answers with TTLs) with
// arbitrary payloads, run as the DNS handler runs it: on the payloads the
// parser accepts, from where the parser stopped. Holds it to the parser: it
// never finds an address where the parser finds none, every address it
// finds is one the parser read, and it reads nothing outside the payload.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "dnsparse/dnsparse.h"
#include "dnsparse/answers.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dnsparse_answers fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto m = dnsparse::Parse(in);
  if (!m) return 0;
  check(m->AnswersAt <= size, "answer section past the message");
  dnsparse::Answers a;
  dnsparse::WalkAnswers(in, *m, a);
  check(a.Addrs().size() <= dnsparse::kMaxAddressAnswers, "too many addresses");
  check(a.CNAMEs() < dnsparse::kMaxChainNames, "chain too long");
  check(!m->Answers.empty() || a.Addrs().empty(), "address the parser does not see");
  check(m->Response || a.Addrs().empty(), "addresses in a query");
  // Below its cap the parser has kept every address of the records the walk
  // reads too, so each address the walk finds is one of them.
  const bool parserSawAll = m->Answers.size() < dnsparse::kMaxAnswers;
  const std::vector<std::string> texts = m->AnswerTexts();
  for (const dnsparse::AddressAnswer& x : a.Addrs()) {
    check(x.Addr.valid() && !x.Addr.Is4In6(), "address form");
    check(x.TTL <= 0x7FFFFFFFu, "TTL with the top bit");
    if (parserSawAll) {
      check(std::find(texts.begin(), texts.end(), x.Addr.String()) != texts.end(),
            "address the parser did not read there");
    }
  }
  return 0;
}
