// The handlers with attribution on, in the test's own network namespace and
// without privilege: a loopback TCP connection held by the test names the
// test's own unit and uid; what has no socket is a counted miss with no
// owner keys; a destroyed connection keeps its creation's owner once; the
// owner splits summary rows. The kernel test beside this one covers other
// processes, cgroups and namespaces.
#include "agent/attribution.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agent/recording_queue.h"
#include "agent/summaries.h"
#include "agg/aggregator.h"
#include "attrib/cgroup.h"
#include "base/fd.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/wire_builder.h"
#include "flows/flow.h"
#include "metrics/snapshot.h"

namespace agent {
namespace {

using testing::RecordingQueue;

net::IPAddr IP(const char* s) { return *net::IPAddr::Parse(s); }

// The unit this process runs in, as the agent names it.
std::string OwnUnit() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("0::", 0) == 0) return attrib::unitFromPath(line.substr(3));
  }
  return "";
}

// A loopback TCP connection held open by the test: the client's and the
// listener's ports.
struct Loopback {
  base::UniqueFd listener, client, server;
  uint16_t clientPort = 0, serverPort = 0;

  bool Open() {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    serverPort = ntohs(a.sin_port);
    client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || connect(client.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
    server.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in c{};
    len = sizeof c;
    if (!server || getsockname(client.get(), reinterpret_cast<sockaddr*>(&c), &len) != 0) {
      return false;
    }
    clientPort = ntohs(c.sin_port);
    return true;
  }
};

flows::Flow MakeFlow(flows::FlowKind kind, uint8_t proto, uint16_t sport, uint16_t dport,
                     const char* src = "127.0.0.1", const char* dst = "127.0.0.1") {
  flows::Flow f;
  f.Kind = kind;
  f.Outbound = true;
  f.Proto = proto;
  f.SrcIP = IP(src);
  f.SrcPort = sport;
  f.DstIP = IP(dst);
  f.DstPort = dport;
  f.Time = event::Clock::now();
  return f;
}

class AttributionHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn_.Open());
    auto at = attrib::Attributor::Open();
    ASSERT_TRUE(at) << at.error().text();
    // Loopback is this host; the documentation range is another host.
    attribution_ = std::make_unique<Attribution>(
        std::move(*at), [](const net::IPAddr& a) { return a.IsLoopback(); });
    unit_ = OwnUnit();
  }

  // Handlers on a configuration with `yaml` after the base (loopback not
  // excluded, so the held connection passes the filters).
  void Build(const std::string& yaml) {
    auto c = config::LoadBytes("host_name: h\noutput:\n  mode: stdout\nexclude:\n  cidrs: []\n" +
                               yaml);
    ASSERT_TRUE(c) << c.error().text();
    store_ = std::make_unique<ConfigStore>(std::make_shared<const config::Config>(std::move(*c)),
                                           "");
    aggr_ = std::make_unique<agg::Aggregator>(1000, std::chrono::seconds(30));
    flows_ = std::make_unique<FlowHandler>(*store_, queue_, *aggr_, "t", true, attribution_.get());
    dns_ = std::make_unique<DNSHandler>(*store_, queue_, *aggr_, "t", attribution_.get());
    summaries_ = std::make_unique<SummaryFlusher>(*store_, queue_, *aggr_, "t", true);
  }

  void ExpectOwn(const event::Event& e) {
    EXPECT_EQ(e.process_unit, unit_);
    EXPECT_EQ(e.process_uid, geteuid());
  }
  static void ExpectNoOwner(const event::Event& e) {
    EXPECT_EQ(e.process_unit, "");
    EXPECT_FALSE(e.process_uid.has_value());
  }

  Loopback conn_;
  std::unique_ptr<Attribution> attribution_;
  std::string unit_;
  RecordingQueue queue_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<agg::Aggregator> aggr_;
  std::unique_ptr<FlowHandler> flows_;
  std::unique_ptr<DNSHandler> dns_;
  std::unique_ptr<SummaryFlusher> summaries_;
};

TEST_F(AttributionHandlers, EventsNameTheOwnerOnlyWhenASocketOwnsTheFlow) {
  Build(
      "aggregate:\n  enabled: false\n"
      "capture:\n  flows:\n    inbound: true\n    protocols: [tcp, udp, icmp]\n");
  const uint16_t gone = 9;  // nothing listens or connects there
  flows_->onFlow(MakeFlow(flows::FlowNew, IPPROTO_TCP, conn_.clientPort, conn_.serverPort));
  flows_->onFlow(MakeFlow(flows::FlowNew, IPPROTO_UDP, gone, 53));
  flows_->onFlow(MakeFlow(flows::FlowNew, IPPROTO_ICMP, 0, 0));
  // Closed: the first from what its creation found (then forgotten, so a
  // repeated destroy has nothing), the second never had an owner.
  flows_->onFlow(MakeFlow(flows::FlowClosed, IPPROTO_TCP, conn_.clientPort, conn_.serverPort));
  flows_->onFlow(MakeFlow(flows::FlowClosed, IPPROTO_TCP, conn_.clientPort, conn_.serverPort));
  flows_->onFlow(MakeFlow(flows::FlowClosed, IPPROTO_UDP, gone, 53));

  const std::vector<event::Event> got = queue_.take();
  ASSERT_EQ(got.size(), 6u);
  ExpectOwn(got[0]);
  ExpectNoOwner(got[1]);
  ExpectNoOwner(got[2]);
  EXPECT_EQ(got[3].operation, "network-connection-close");
  ExpectOwn(got[3]);
  ExpectNoOwner(got[4]);
  ExpectNoOwner(got[5]);
  // An inbound flow looks up the host's end: the destination, here the
  // listening side of the same connection.
  flows::Flow in = MakeFlow(flows::FlowNew, IPPROTO_TCP, conn_.clientPort, conn_.serverPort);
  in.Outbound = false;
  flows_->onFlow(in);
  const std::vector<event::Event> inbound = queue_.take();
  ASSERT_EQ(inbound.size(), 1u);
  ExpectOwn(inbound[0]);

  // Only new TCP and UDP flows ask the kernel: three lookups, two hits.
  const Attribution::Counts n = attribution_->counts();
  EXPECT_EQ(n.lookups, 3u);
  EXPECT_EQ(n.hits, 2u);
  EXPECT_EQ(n.misses, 1u);
  EXPECT_EQ(n.errors, 0u);
}

TEST_F(AttributionHandlers, OwnerSplitsSummaryRowsAndUnownedRowsStayAsBefore) {
  Build("capture:\n  flows:\n    protocols: [tcp, udp]\n");
  // The same row key twice with an owner, once without: two rows.
  flows_->onFlow(MakeFlow(flows::FlowNew, IPPROTO_TCP, conn_.clientPort, conn_.serverPort));
  flows_->onFlow(MakeFlow(flows::FlowClosed, IPPROTO_TCP, conn_.clientPort, conn_.serverPort));
  flows_->onFlow(MakeFlow(flows::FlowNew, IPPROTO_TCP, 9, conn_.serverPort));
  // The first new destination gave a detail event, with its owner.
  const std::vector<event::Event> detail = queue_.take();
  ASSERT_EQ(detail.size(), 1u);
  ExpectOwn(detail[0]);

  summaries_->flushAggregates(false);
  std::vector<event::Event> rows = queue_.take();
  ASSERT_EQ(rows.size(), 2u);
  // Most frequent first: the owned row counts the new and the closed record.
  EXPECT_EQ(rows[0].event_count, 2u);
  ExpectOwn(rows[0]);
  EXPECT_EQ(rows[1].event_count, 1u);
  ExpectNoOwner(rows[1]);
}

TEST_F(AttributionHandlers, DnsEventsOfThisHostsQueriesNameTheSender) {
  Build("aggregate:\n  enabled: false\n");
  // A resolver-like socket: unconnected, bound to loopback.
  base::UniqueFd q(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_TRUE(q && bind(q.get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
              getsockname(q.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0);
  const uint16_t port = ntohs(a.sin_port);
  using namespace dnsparse::testing;
  const Bytes query = Cat({Header(1, 0x0100, 1, 0), Q(Name({"example", "test"}), 1)});
  auto obs = [&](const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    capture::Observation o;
    o.SrcIP = IP(src);
    o.SrcPort = sport;
    o.DstIP = IP(dst);
    o.DstPort = dport;
    o.Payload = query;
    return o;
  };
  struct Case {
    const char* name;
    capture::Observation o;
    bool owned;
  } cases[] = {
      // The exact tuple finds the socket.
      {"query from this host", obs("127.0.0.1", port, "127.0.0.53", 53), true},
      // Sent through another local address than the socket's: only the
      // port-only search finds it.
      {"query by port only", obs("127.0.0.2", port, "127.0.0.53", 53), true},
      {"no socket on the port", obs("127.0.0.1", 9, "127.0.0.53", 53), false},
      {"another host's query", obs("192.0.2.7", port, "127.0.0.53", 53), false},
  };
  for (const Case& c : cases) dns_->onDNS(c.o);
  const std::vector<event::Event> got = queue_.take();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].owned) {
      ExpectOwn(got[i]);
    } else {
      ExpectNoOwner(got[i]);
    }
  }
  // Another host's query is neither asked about nor counted.
  const Attribution::Counts n = attribution_->counts();
  EXPECT_EQ(n.lookups, 3u);
  EXPECT_EQ(n.hits, 2u);
  EXPECT_EQ(n.misses, 1u);

  std::vector<metrics::Extra> extras;
  attribution_->appendExtras(extras);
  ASSERT_EQ(extras.size(), 4u);
  EXPECT_EQ(extras[0].name, "attrib_lookups");
  EXPECT_EQ(extras[0].value, 3);
  EXPECT_EQ(extras[2].name, "attrib_misses");
  EXPECT_EQ(extras[2].type, metrics::Extra::Type::kCounter);
}

TEST_F(AttributionHandlers, WithoutAttributionEventsCarryNoOwner) {
  Build("aggregate:\n  enabled: false\n");
  FlowHandler plain(*store_, queue_, *aggr_, "t", true);
  plain.onFlow(MakeFlow(flows::FlowNew, IPPROTO_TCP, conn_.clientPort, conn_.serverPort));
  const std::vector<event::Event> got = queue_.take();
  ASSERT_EQ(got.size(), 1u);
  ExpectNoOwner(got[0]);
  EXPECT_EQ(attribution_->counts().lookups, 0u);
}

}  // namespace
}  // namespace agent
