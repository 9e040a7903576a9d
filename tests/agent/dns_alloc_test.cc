// Heap allocations of the DNS handler with aggregation on: a message for a
// row that exists, with the answers it holds or ones that fit where they
// go, allocates nothing. A binary of its own, since it replaces the global
// allocation functions to count their calls.
#include "agent/agent_fixture.h"
#include "capture/dns.h"
#include "base/count_allocs.h"

namespace agent {
namespace {

using namespace agent::testing;
using dnsparse::testing::A;
using dnsparse::testing::Cat;
using dnsparse::testing::Header;
using dnsparse::testing::kResponse;
using dnsparse::testing::Name;
using dnsparse::testing::Ptr;
using dnsparse::testing::Q;
using dnsparse::testing::RR;

// Allocations made by `f`.
template <typename F>
uint64_t AllocsOf(F&& f) {
  const uint64_t before = testing_allocs::Count();
  f();
  return testing_allocs::Count() - before;
}

// A response to a long name's AAAA question with `n` addresses, the last
// byte of the i-th being `first` + i: answers past a string's inline room.
Bytes AAAAResponse(size_t n, uint8_t first) {
  const Bytes name = Name({"telemetry-upload", "eu-west", "example", "test"});
  Bytes m = Cat({Header(0x1234, kResponse, 1, static_cast<uint16_t>(n)), Q(name, 28)});
  for (size_t i = 0; i < n; i++) {
    Bytes addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    addr[15] = static_cast<uint8_t>(first + i);
    m = Cat({m, RR(Ptr(12), 28, addr)});
  }
  return m;
}

TEST_F(AgentTest, DNSMessagesForAnExistingRowAllocateNothing) {
  Start("aggregate:\n  window_seconds: 5\n");
  const Bytes www = Name({"www", "example", "test"});
  const auto fromServer = [](Bytes payload) {
    return Obs("10.0.0.53", 53, "10.0.0.5", 33000, std::move(payload));
  };
  const capture::Observation query = Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(www, 1));
  const capture::Observation oneA = fromServer(Response(0, www, 1, {A(203, 0, 113, 7)}));
  const capture::Observation twoA =
      fromServer(Response(0, www, 1, {A(203, 0, 113, 7), A(203, 0, 113, 8)}));
  const capture::Observation nx = fromServer(Response(3, www, 1, {}));
  const capture::Observation many = fromServer(AAAAResponse(8, 1));
  const capture::Observation fewer = fromServer(AAAAResponse(3, 5));

  // The rows and the handler's own buffers are made here.
  for (const auto* o : {&query, &oneA, &twoA, &many}) dns_->onDNS(*o);

  struct Case {
    const char* name;
    const capture::Observation& o;
  } kCases[] = {
      {"the row's own answers", twoA},
      {"a query: no answers to compare", query},
      {"other answers that fit the row's room", oneA},
      {"an error code, no answers", nx},
      {"eight IPv6 answers again", many},
      {"fewer IPv6 answers", fewer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllocsOf([&] { dns_->onDNS(c.o); }), 0u);
  }
  // The same looked at ahead first, as the capture hands ring frames; the
  // messages that parses into, in turn, grow once here.
  for (size_t i = 0; i <= capture::kAheadFrames; i++) {
    dns_->lookAhead(many);
    dns_->onDNS(many);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ", looked at ahead");
    EXPECT_EQ(AllocsOf([&] {
                dns_->lookAhead(c.o);
                dns_->onDNS(c.o);
              }),
              0u);
  }

  // The count is live: a new name's row is made on the heap.
  EXPECT_GT(AllocsOf([&] {
              dns_->onDNS(fromServer(Response(0, Name({"new", "test"}), 1, {})));
            }),
            0u);

  // What the rows kept is still what the last messages said.
  summaries_->flushAggregates(false);
  const auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].dns_domain, "www.example.test");
  EXPECT_EQ(ev[0].dns_answers, "203.0.113.7");
  EXPECT_EQ(ev[0].dns_rcode, "NXDOMAIN");
  EXPECT_EQ(ev[1].dns_type, "AAAA");
  EXPECT_EQ(ev[1].dns_answers, "2001:db8::5,2001:db8::6,2001:db8::7");
}

}  // namespace
}  // namespace agent
