// A real resolver (dnsmasq) in one namespace and a real client (dig) in the
// other; the capture on the client's interface, chosen by "auto", must see
// every query leave and every response come back, with addresses, ports and
// payload as they were on the wire.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/dns.h"
#include "capture/kernel_util.h"

namespace capture {
namespace {

using namespace capture::testing;
using namespace std::chrono_literals;

// The question section dig writes for `labels`, type A, class IN.
Bytes Question(std::initializer_list<std::string_view> labels) {
  Bytes b;
  for (std::string_view l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  Append(b, {0, 0, 1, 0, 1});
  return b;
}

bool HasQuestion(const std::vector<uint8_t>& msg, const Bytes& q) {
  return msg.size() >= 12 + q.size() && std::equal(q.begin(), q.end(), msg.begin() + 12);
}

uint16_t Id(const std::vector<uint8_t>& msg) { return static_cast<uint16_t>(msg[0] << 8 | msg[1]); }

using ResolverOnKernel = VethPair;

TEST_F(ResolverOnKernel, SeesQueriesAndResponses) {
  ASSERT_EQ(a.Ip("addr add 198.51.100.1/24 dev eth0"), 0);
  ASSERT_EQ(b.Ip("addr add 198.51.100.2/24 dev eth0"), 0);
  ASSERT_EQ(a.Ip("addr add 2001:db8:5::1/64 dev eth0 nodad"), 0);
  ASSERT_EQ(b.Ip("addr add 2001:db8:5::2/64 dev eth0 nodad"), 0);

  Child dnsmasq(b, {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--bind-interfaces", "--listen-address=198.51.100.2",
                    "--listen-address=2001:db8:5::2", "--address=/example.test/203.0.113.7",
                    "--address=/nx.test/"});
  ASSERT_GT(dnsmasq.pid(), 0);
  // Ready once it answers; these queries go by before the capture opens.
  bool ready = false;
  for (int i = 0; i < 50 && !ready; i++) {
    ASSERT_TRUE(dnsmasq.running()) << "dnsmasq exited";
    const std::string out = RunIn(a, {"dig", "+short", "+time=1", "+tries=1", "@198.51.100.2",
                                      "www.example.test", "A"});
    ready = out.find("203.0.113.7") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "dnsmasq never answered";

  // "auto" picks eth0 (up, addressed, not virtual) and skips lo.
  base::Result<std::unique_ptr<DNSCapture>> opened = base::Fail("not run");
  ASSERT_TRUE(InNetNs(a, [&] { opened = OpenDNS({"auto"}, "host", 4 << 20); }, true));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  DNSCapture& cap = **opened;
  EXPECT_EQ(cap.Interfaces(), "eth0");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Observation> seen;
  cap.Run([&](Observation o) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(o));
    cv.notify_all();
  });

  struct Query {
    const char* server;
    const char* name;
    Bytes question;
    int rcode;
    Bytes answer;  // bytes the response must carry
  } queries[] = {
      {"198.51.100.2", "www.example.test", Question({"www", "example", "test"}), 0, {203, 0, 113, 7}},
      {"198.51.100.2", "foo.nx.test", Question({"foo", "nx", "test"}), 3, {}},
      {"2001:db8:5::2", "www.example.test", Question({"www", "example", "test"}), 0, {203, 0, 113, 7}},
  };
  for (const Query& q : queries) {
    int status = -1;
    (void)RunIn(a, {"dig", "+time=2", "+tries=1", std::string("@") + q.server, q.name, "A"}, &status);
    ASSERT_EQ(status, 0) << "dig " << q.name << " @" << q.server;
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return seen.size() >= 2 * std::size(queries); });
  }
  std::this_thread::sleep_for(100ms);  // anything extra would show up now
  cap.Close();

  ASSERT_EQ(seen.size(), 2 * std::size(queries)) << "one query and one response each";
  for (size_t i = 0; i < std::size(queries); i++) {
    const Query& q = queries[i];
    SCOPED_TRACE(std::string(q.name) + " @" + q.server);
    const Observation& query = seen[2 * i];
    const Observation& resp = seen[2 * i + 1];
    const bool v6 = std::string_view(q.server).find(':') != std::string_view::npos;
    const std::string client = v6 ? "2001:db8:5::1" : "198.51.100.1";

    EXPECT_EQ(query.SrcIP.String(), client);
    EXPECT_EQ(query.DstIP.String(), q.server);
    EXPECT_EQ(query.DstPort, 53);
    EXPECT_NE(query.SrcPort, 53);
    ASSERT_GE(query.Payload.size(), 12u);
    EXPECT_EQ(query.Payload[2] & 0x80, 0) << "QR set on the query";
    EXPECT_TRUE(HasQuestion(query.Payload, q.question));

    EXPECT_EQ(resp.SrcIP.String(), q.server);
    EXPECT_EQ(resp.DstIP.String(), client);
    EXPECT_EQ(resp.SrcPort, 53);
    EXPECT_EQ(resp.DstPort, query.SrcPort);
    ASSERT_GE(resp.Payload.size(), 12u);
    EXPECT_EQ(Id(resp.Payload), Id(query.Payload));
    EXPECT_EQ(resp.Payload[2] & 0x80, 0x80) << "QR clear on the response";
    EXPECT_EQ(resp.Payload[3] & 0x0f, q.rcode);
    EXPECT_TRUE(HasQuestion(resp.Payload, q.question));
    if (!q.answer.empty()) {
      EXPECT_TRUE(Contains(Bytes(resp.Payload), q.answer));
    }
  }
}

}  // namespace
}  // namespace capture
