// Decode + parse throughput of the DNS capture path: one captured frame goes
// through the Ethernet/IP/UDP decoder and the DNS parser, as every capture read
// task does per frame. The corpus mixes what a busy resolver client sees:
// IPv4 and IPv6, queries and responses, compressed names, CNAME chains, AAAA,
// NXDOMAIN with an SOA, EDNS OPT records and 0x20 mixed-case names.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "capture/decode.h"
#include "dnsparse/dnsparse.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Byte by byte: GCC 12 at -O3 misreports vector::insert of a short list as an
// overflow (-Wstringop-overflow), which -Werror builds cannot afford.
void put(Bytes& b, std::initializer_list<uint8_t> v) {
  for (uint8_t x : v) b.push_back(x);
}

void putName(Bytes& b, std::initializer_list<std::string_view> labels) {
  for (std::string_view l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}

void putPtr(Bytes& b, unsigned off) { put16(b, 0xC000 | off); }

// Fixed part of a record after its owner: type, class IN, TTL, data length.
void putRR(Bytes& b, unsigned type, unsigned rdlen) {
  put16(b, type);
  put16(b, 1);
  put(b, {0, 0, 0x0e, 0x10});
  put16(b, rdlen);
}

void putHeader(Bytes& b, unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns,
               unsigned ar) {
  for (unsigned v : {id, flags, qd, an, ns, ar}) put16(b, v);
}

// EDNS OPT pseudo-record in the additional section (4096-byte UDP size).
void putOpt(Bytes& b) {
  b.push_back(0);
  putRR(b, 41, 0);
  b[b.size() - 8] = 0x10;  // class field carries the UDP size
  b[b.size() - 7] = 0x00;
}

Bytes frame(bool v6, bool toServer, const Bytes& dns) {
  Bytes f;
  put(f, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x52, 0x54, 0x00, 0xab, 0xcd, 0xef});
  put16(f, v6 ? 0x86DD : 0x0800);
  const unsigned udpLen = 8 + static_cast<unsigned>(dns.size());
  const uint8_t client4[4] = {192, 0, 2, 10}, server4[4] = {198, 51, 100, 53};
  const uint8_t client6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  const uint8_t server6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0x53};
  const uint8_t* src = v6 ? (toServer ? client6 : server6) : (toServer ? client4 : server4);
  const uint8_t* dst = v6 ? (toServer ? server6 : client6) : (toServer ? server4 : client4);
  const size_t alen = v6 ? 16 : 4;
  if (v6) {
    put(f, {0x60, 0, 0, 0});
    put16(f, udpLen);
    put(f, {17, 64});
  } else {
    put(f, {0x45, 0});
    put16(f, 20 + udpLen);
    put(f, {0x1c, 0x46, 0x40, 0, 64, 17, 0, 0});
  }
  f.insert(f.end(), src, src + alen);
  f.insert(f.end(), dst, dst + alen);
  put16(f, toServer ? 40123 : 53);
  put16(f, toServer ? 53 : 40123);
  put16(f, udpLen);
  put16(f, 0);
  f.insert(f.end(), dns.begin(), dns.end());
  if (f.size() < 60) f.resize(60, 0);  // Ethernet minimum: padding after the datagram
  return f;
}

std::vector<Bytes> corpus() {
  std::vector<Bytes> out;

  // www.example.com A: query and answer, IPv4.
  {
    Bytes q;
    putHeader(q, 0x1a2b, 0x0120, 1, 0, 0, 1);
    putName(q, {"www", "example", "com"});
    put16(q, 1), put16(q, 1);
    putOpt(q);
    out.push_back(frame(false, true, q));

    Bytes r;
    putHeader(r, 0x1a2b, 0x8180, 1, 1, 0, 1);
    putName(r, {"www", "example", "com"});
    put16(r, 1), put16(r, 1);
    putPtr(r, 12), putRR(r, 1, 4), put(r, {93, 184, 215, 14});
    putOpt(r);
    out.push_back(frame(false, false, r));
  }
  // AAAA over IPv6, two addresses.
  {
    Bytes q;
    putHeader(q, 0x77e1, 0x0100, 1, 0, 0, 1);
    putName(q, {"api", "service", "example", "org"});
    put16(q, 28), put16(q, 1);
    putOpt(q);
    out.push_back(frame(true, true, q));

    Bytes r;
    putHeader(r, 0x77e1, 0x8180, 1, 2, 0, 1);
    putName(r, {"api", "service", "example", "org"});
    put16(r, 28), put16(r, 1);
    for (uint8_t last : {0x01, 0x02}) {
      putPtr(r, 12), putRR(r, 28, 16);
      put(r, {0x20, 0x01, 0x0d, 0xb8, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
    }
    putOpt(r);
    out.push_back(frame(true, false, r));
  }
  // A CNAME chain into a CDN with four addresses, all names compressed.
  {
    Bytes r;
    putHeader(r, 0x0c0d, 0x8180, 1, 6, 0, 0);
    putName(r, {"www", "shop", "example"});  // 12
    put16(r, 1), put16(r, 1);
    putPtr(r, 12), putRR(r, 5, 0);
    const size_t len1 = r.size() - 2;
    const size_t cname1 = r.size();
    put(r, {4, 's', 'h', 'o', 'p', 3, 'c', 'd', 'n'});
    putName(r, {"example", "net"});
    r[len1] = 0, r[len1 + 1] = static_cast<uint8_t>(r.size() - cname1);
    putPtr(r, static_cast<unsigned>(cname1)), putRR(r, 5, 10);
    const size_t cname2 = r.size();
    put(r, {7, 'e', 'd', 'g', 'e', '-', '1', '2'});
    putPtr(r, static_cast<unsigned>(cname1 + 5));  // cdn.example.net
    for (uint8_t last : {10, 11, 12, 13}) {
      putPtr(r, static_cast<unsigned>(cname2)), putRR(r, 1, 4), put(r, {203, 0, 113, last});
    }
    out.push_back(frame(false, false, r));
  }
  // NXDOMAIN with the zone's SOA in the authority section.
  {
    Bytes r;
    putHeader(r, 0x4444, 0x8183, 1, 0, 1, 0);
    putName(r, {"nope", "example", "com"});
    put16(r, 1), put16(r, 1);
    putPtr(r, 17), putRR(r, 6, 0);
    const size_t lenAt = r.size() - 2;
    const size_t start = r.size();
    putName(r, {"ns1"}), r.pop_back(), putPtr(r, 17);
    putName(r, {"hostmaster"}), r.pop_back(), putPtr(r, 17);
    for (int i = 0; i < 5; i++) put(r, {0, 0, 0x0e, 0x10});
    r[lenAt + 1] = static_cast<uint8_t>(r.size() - start);
    out.push_back(frame(false, false, r));
  }
  // 0x20-randomised query and its answer, IPv6 transport, IPv4 address.
  {
    Bytes r;
    putHeader(r, 0x9999, 0x8580, 1, 1, 0, 0);
    putName(r, {"wWw", "ExAmPlE", "CoM"});
    put16(r, 1), put16(r, 1);
    putPtr(r, 12), putRR(r, 1, 4), put(r, {192, 0, 2, 80});
    out.push_back(frame(true, false, r));
  }
  // Reverse lookup query and its PTR answer.
  {
    Bytes q;
    putHeader(q, 0x5151, 0x0100, 1, 0, 0, 0);
    putName(q, {"80", "2", "0", "192", "in-addr", "arpa"});
    put16(q, 12), put16(q, 1);
    out.push_back(frame(false, true, q));

    Bytes r;
    putHeader(r, 0x5151, 0x8180, 1, 1, 0, 0);
    putName(r, {"80", "2", "0", "192", "in-addr", "arpa"});
    put16(r, 12), put16(r, 1);
    putPtr(r, 12), putRR(r, 12, 18);
    putName(r, {"web", "example", "com"});
    out.push_back(frame(false, false, r));
  }
  // A large round-robin answer: ten addresses, eight kept.
  {
    Bytes r;
    putHeader(r, 0xabcd, 0x8180, 1, 10, 0, 1);
    putName(r, {"pool", "ntp", "example", "org"});
    put16(r, 1), put16(r, 1);
    for (uint8_t i = 1; i <= 10; i++) putPtr(r, 12), putRR(r, 1, 4), put(r, {198, 51, 100, i});
    putOpt(r);
    out.push_back(frame(false, false, r));
  }
  // HTTPS query over IPv6 (no address answers even in a response).
  {
    Bytes q;
    putHeader(q, 0x6565, 0x0100, 1, 0, 0, 1);
    putName(q, {"login", "example", "com"});
    put16(q, 65), put16(q, 1);
    putOpt(q);
    out.push_back(frame(true, true, q));
  }
  return out;
}

// Every corpus frame must decode and parse, or the figures mean nothing.
bool checkCorpus(benchmark::State& state, const std::vector<Bytes>& frames) {
  for (const Bytes& f : frames) {
    auto pkt = capture::decodeEthUDP(f);
    if (!pkt || !dnsparse::Parse(pkt->Payload)) {
      state.SkipWithError("corpus frame does not decode and parse");
      return false;
    }
  }
  return true;
}

void BM_DecodeParse(benchmark::State& state) {
  const std::vector<Bytes> frames = corpus();
  if (!checkCorpus(state, frames)) return;
  for (auto _ : state) {
    for (const Bytes& f : frames) {
      auto pkt = capture::decodeEthUDP(f);
      auto msg = dnsparse::Parse(pkt->Payload);
      benchmark::DoNotOptimize(msg);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_DecodeParse);

// The full per-frame path of a ring's read task: decode in place into the
// observation it keeps (the one payload copy), parse that payload into the
// message it keeps.
void BM_DecodeObserveParse(benchmark::State& state) {
  const std::vector<Bytes> frames = corpus();
  if (!checkCorpus(state, frames)) return;
  capture::Observation obs;
  dnsparse::Message m;
  for (auto _ : state) {
    for (const Bytes& f : frames) {
      if (!capture::observeEthUDP(f, obs)) state.SkipWithError("corpus frame does not decode");
      benchmark::DoNotOptimize(dnsparse::ParseInto(obs.Payload, m));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_DecodeObserveParse);

// The corpus frames' DNS payloads; none (and the benchmark skipped) when a
// frame does not decode.
std::vector<Bytes> corpusPayloads(benchmark::State& state) {
  std::vector<Bytes> payloads;
  for (const Bytes& f : corpus()) {
    auto pkt = capture::decodeEthUDP(f);
    if (!pkt) {
      state.SkipWithError("corpus frame does not decode");
      return {};
    }
    payloads.emplace_back(pkt->Payload.begin(), pkt->Payload.end());
  }
  return payloads;
}

void BM_ParseOnly(benchmark::State& state) {
  const std::vector<Bytes> payloads = corpusPayloads(state);
  if (payloads.empty()) return;
  for (auto _ : state) {
    for (const Bytes& p : payloads) {
      auto msg = dnsparse::Parse(p);
      benchmark::DoNotOptimize(msg);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
}
BENCHMARK(BM_ParseOnly);

// The parse on the agent's own path: each capture thread parses into one
// message it keeps, whose storage every packet reuses.
void BM_ParseIntoReused(benchmark::State& state) {
  const std::vector<Bytes> payloads = corpusPayloads(state);
  if (payloads.empty()) return;
  dnsparse::Message m;
  for (auto _ : state) {
    for (const Bytes& p : payloads) {
      benchmark::DoNotOptimize(dnsparse::ParseInto(p, m));
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
}
BENCHMARK(BM_ParseIntoReused);

}  // namespace

BENCHMARK_MAIN();
