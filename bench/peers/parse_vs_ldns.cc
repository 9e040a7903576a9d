// The project's DNS parser against ldns's wire-format reader on one corpus.
//
// Three readers take the same UDP payloads, single-threaded on one core:
// ldns_wire2pkt (and its free), the parser as the capture path runs it
// (ParseInto into one message reused from payload to payload, as each read
// thread does), and a fresh-message Parse. Each round runs every reader over
// the whole corpus, again and again, for a fixed time, in a rotating order;
// the ratios are taken within a round, so a neighbour stealing the core for a
// while moves both sides of a ratio, and the medians over the rounds count.
//
//   bench_peers_parse [seconds per reader per round = 1] [rounds = 5] [--corpus FILE]
//
// FILE holds messages as a two-byte big-endian length and the message (the
// framing of DNS over TCP), as bench/dns_corpus/make_corpus.py writes them;
// without it, a small corpus built here (queries and responses, IPv4 and IPv6
// addresses, compressed names, CNAME chains, NXDOMAIN with an SOA, PTR, EDNS,
// round-robin answers). Prints one JSON object. Run by bench/peers/run.sh;
// useful by hand too.
#include <ldns/ldns.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "dnsparse/dnsparse.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put(Bytes& b, std::initializer_list<uint8_t> v) {
  for (uint8_t x : v) b.push_back(x);
}

// A dotted name as labels, ending with the root; returns its offset.
size_t putName(Bytes& b, std::string_view dotted) {
  const size_t at = b.size();
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view l = dotted.substr(0, dot);
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  b.push_back(0);
  return at;
}

// Concatenation by appends: GCC 12 at -O3 misreports chains of operator+ on
// strings (-Wrestrict), which -Werror builds cannot afford.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

void putPtr(Bytes& b, size_t off) { put16(b, 0xC000 | static_cast<unsigned>(off)); }

void putRR(Bytes& b, unsigned type, unsigned rdlen, unsigned ttl = 300) {
  put16(b, type);
  put16(b, 1);
  put16(b, ttl >> 16);
  put16(b, ttl & 0xffff);
  put16(b, rdlen);
}

void putHeader(Bytes& b, unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns,
               unsigned ar) {
  for (unsigned v : {id, flags, qd, an, ns, ar}) put16(b, v);
}

void putOpt(Bytes& b) {
  b.push_back(0);
  put16(b, 41);
  put16(b, 4096);
  put(b, {0, 0, 0, 0});
  put16(b, 0);
}

// Patches the data length of the record whose length field sits at `lenAt`.
void fixLen(Bytes& b, size_t lenAt) {
  const size_t n = b.size() - lenAt - 2;
  b[lenAt] = static_cast<uint8_t>(n >> 8);
  b[lenAt + 1] = static_cast<uint8_t>(n);
}

Bytes query(unsigned id, std::string_view name, unsigned type, bool edns) {
  Bytes q;
  putHeader(q, id, 0x0100, 1, 0, 0, edns ? 1 : 0);
  putName(q, name);
  put16(q, type), put16(q, 1);
  if (edns) putOpt(q);
  return q;
}

// Response to one question with `n` A (or AAAA) answers, all owners compressed.
Bytes addrAnswer(unsigned id, std::string_view name, bool v6, unsigned n, bool edns) {
  Bytes r;
  putHeader(r, id, 0x8180, 1, n, 0, edns ? 1 : 0);
  putName(r, name);
  put16(r, v6 ? 28 : 1), put16(r, 1);
  for (unsigned i = 0; i < n; i++) {
    putPtr(r, 12);
    if (v6) {
      putRR(r, 28, 16);
      put(r, {0x20, 0x01, 0x0d, 0xb8, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(id),
              static_cast<uint8_t>(i + 1)});
    } else {
      putRR(r, 1, 4);
      put(r, {198, 51, static_cast<uint8_t>(id), static_cast<uint8_t>(i + 1)});
    }
  }
  if (edns) putOpt(r);
  return r;
}

// www.<site> CNAME <site>.cdn.example.net CNAME edge-N.cdn.example.net, then addresses.
Bytes cnameChain(unsigned id, const std::string& site, bool v6, unsigned n) {
  Bytes r;
  putHeader(r, id, 0x8180, 1, 2 + n, 0, 1);
  putName(r, cat({"www.", site}));
  put16(r, v6 ? 28 : 1), put16(r, 1);
  putPtr(r, 12), putRR(r, 5, 0);
  size_t lenAt = r.size() - 2;
  const size_t c1 = r.size();
  putName(r, cat({site, ".cdn.example.net"}));
  fixLen(r, lenAt);
  const size_t cdn = c1 + site.size() + 1;  // the "cdn" label inside the first target
  putPtr(r, c1), putRR(r, 5, 0);
  lenAt = r.size() - 2;
  const size_t c2 = r.size();
  const std::string edge = cat({"edge-", std::to_string(id % 97)});
  r.push_back(static_cast<uint8_t>(edge.size()));
  r.insert(r.end(), edge.begin(), edge.end());
  putPtr(r, cdn);  // cdn.example.net
  fixLen(r, lenAt);
  for (unsigned i = 0; i < n; i++) {
    putPtr(r, c2);
    if (v6) {
      putRR(r, 28, 16, 20);
      put(r, {0x26, 0x00, 0x14, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(id),
              static_cast<uint8_t>(i)});
    } else {
      putRR(r, 1, 4, 20);
      put(r, {203, 0, 113, static_cast<uint8_t>(i + id)});
    }
  }
  putOpt(r);
  return r;
}

Bytes nxdomain(unsigned id, const std::string& name, const std::string& zone) {
  Bytes r;
  putHeader(r, id, 0x8183, 1, 0, 1, 1);
  putName(r, name);
  put16(r, 1), put16(r, 1);
  const size_t zoneAt = 12 + (name.size() - zone.size());
  putPtr(r, zoneAt), putRR(r, 6, 0, 900);
  const size_t lenAt = r.size() - 2;
  put(r, {3, 'n', 's', '1'}), putPtr(r, zoneAt);
  put(r, {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r'}), putPtr(r, zoneAt);
  for (unsigned v : {2026121501u, 7200u, 3600u, 1209600u, 300u}) put16(r, v >> 16), put16(r, v);
  fixLen(r, lenAt);
  putOpt(r);
  return r;
}

Bytes ptrAnswer(unsigned id, unsigned last) {
  const std::string rev = cat({std::to_string(last), ".2.0.192.in-addr.arpa"});
  Bytes r;
  putHeader(r, id, 0x8180, 1, 1, 0, 0);
  putName(r, rev);
  put16(r, 12), put16(r, 1);
  putPtr(r, 12), putRR(r, 12, 0);
  const size_t lenAt = r.size() - 2;
  putName(r, cat({"host-", std::to_string(last), ".example.com"}));
  fixLen(r, lenAt);
  return r;
}

// About what a resolver's client side sees: half queries, half responses; most
// answers are short, some chains and round-robin sets, some failures.
std::vector<Bytes> corpus() {
  static const char* const kSites[] = {"example.com", "shop.example", "news.example.org",
                                       "mail.example.net", "api.service.example.io",
                                       "static.assets.example.co.uk"};
  std::vector<Bytes> out;
  for (unsigned i = 0; i < 600; i++) {
    const std::string site = kSites[i % 6];
    const std::string num = std::to_string(i);
    const std::string host = cat({"h", num, ".", site});
    const unsigned id = (i * 7919) & 0xffff;
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        out.push_back(query(id, host, 1, true));
        out.push_back(addrAnswer(id, host, false, 1 + i % 2, true));
        break;
      case 3:
      case 4:
        out.push_back(query(id, host, 28, true));
        out.push_back(addrAnswer(id, host, true, 2, true));
        break;
      case 5:
        out.push_back(query(id, cat({"www.", site}), i % 20 == 5 ? 28 : 1, true));
        out.push_back(cnameChain(id, site, i % 20 == 5, 4));
        break;
      case 6:
        out.push_back(query(id, cat({"nope", num, ".", site}), 1, true));
        out.push_back(nxdomain(id, cat({"nope", num, ".", site}), site));
        break;
      case 7:
        out.push_back(query(id, cat({std::to_string(i % 250), ".2.0.192.in-addr.arpa"}), 12, false));
        out.push_back(ptrAnswer(id, i % 250));
        break;
      case 8:
        out.push_back(query(id, cat({"pool.ntp.", site}), 1, true));
        out.push_back(addrAnswer(id, cat({"pool.ntp.", site}), false, 10, true));
        break;
      default:
        out.push_back(query(id, cat({"login.", site}), 65, true));  // HTTPS, no address answer
        break;
    }
  }
  return out;
}

// Messages framed as DNS over TCP frames them; empty on a damaged file.
std::vector<Bytes> readCorpus(const char* path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes all{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<Bytes> out;
  for (size_t at = 0; at < all.size();) {
    if (all.size() - at < 2) return {};
    const size_t n = size_t{all[at]} << 8 | all[at + 1];
    at += 2;
    if (n == 0 || all.size() - at < n) return {};
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Keeps the compiler from dropping work whose result is only looked at here.
template <typename T>
void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// Runs `one` over the corpus again and again for `seconds`; messages/s.
template <typename F>
double rate(const std::vector<Bytes>& msgs, double seconds, F&& one) {
  uint64_t n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < end) {
    for (const Bytes& m : msgs) one(m);
    n += msgs.size();
    now = Clock::now();
  }
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// A JSON string of a path: quotes, backslashes and control bytes escaped.
std::string jsonText(std::string_view v) {
  std::string out = "\"";
  for (const char ch : v) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(ch));
      out += u;
    } else {
      out += ch;
    }
  }
  return out + '"';
}

void printList(const char* key, const std::vector<double>& v, const char* format) {
  std::printf(", \"%s\": [", key);
  for (size_t i = 0; i < v.size(); i++) {
    if (i != 0) std::printf(", ");
    std::printf(format, v[i]);
  }
  std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 5;
  const char* corpusPath = nullptr;
  for (int i = 1, positional = 0; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "--corpus" && i + 1 < argc) {
      corpusPath = argv[++i];
    } else if (positional == 0) {
      seconds = std::atof(argv[i]), positional++;
    } else if (positional == 1) {
      rounds = std::atoi(argv[i]), positional++;
    } else {
      std::fprintf(stderr, "usage: %s [seconds] [rounds] [--corpus FILE]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0 || rounds < 1) {
    std::fprintf(stderr, "bench_peers_parse: seconds and rounds must be positive\n");
    return 2;
  }
  const std::vector<Bytes> msgs = corpusPath ? readCorpus(corpusPath) : corpus();
  if (msgs.empty()) {
    std::fprintf(stderr, "bench_peers_parse: no messages in %s\n", corpusPath);
    return 1;
  }

  // One core, the one this started on: the three readers share its caches
  // and its clock, and no migration lands inside one reader's time.
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = sched_getcpu();
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  const bool pinned = sched_setaffinity(0, sizeof one, &one) == 0;

  // Both readers must accept every message, or the rates compare different work.
  size_t bytes = 0, responses = 0;
  for (const Bytes& m : msgs) {
    bytes += m.size();
    auto parsed = dnsparse::Parse(m);
    ldns_pkt* p = nullptr;
    if (!parsed || ldns_wire2pkt(&p, m.data(), m.size()) != LDNS_STATUS_OK) {
      std::fprintf(stderr, "corpus message %zu is refused by %s\n",
                   static_cast<size_t>(&m - msgs.data()), parsed ? "ldns" : "dnsparse");
      return 1;
    }
    responses += parsed->Response;
    ldns_pkt_free(p);
  }

  uint64_t refused = 0;
  dnsparse::Message reused;
  const auto ldnsOne = [&](const Bytes& m) {
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, m.data(), m.size()) == LDNS_STATUS_OK) {
      keep(p);
      ldns_pkt_free(p);
    } else {
      refused++;
    }
  };
  const auto intoOne = [&](const Bytes& m) {
    if (!dnsparse::ParseInto(m, reused)) refused++;
    keep(reused);
  };
  const auto freshOne = [&](const Bytes& m) {
    auto parsed = dnsparse::Parse(m);
    if (!parsed) refused++;
    keep(parsed);
  };

  // One untimed pass each: the reused message's buffers grow to their size
  // and every reader's code and data are warm before the first round.
  for (const Bytes& m : msgs) ldnsOne(m), intoOne(m), freshOne(m);

  std::vector<double> ldnsRate, intoRate, freshRate, intoRatio, freshRatio;
  for (int r = 0; r < rounds; r++) {
    std::array<double, 3> got{};
    // The order rotates, so no reader always runs first after a pause.
    for (int k = 0; k < 3; k++) {
      switch ((r + k) % 3) {
        case 0: got[0] = rate(msgs, seconds, ldnsOne); break;
        case 1: got[1] = rate(msgs, seconds, intoOne); break;
        default: got[2] = rate(msgs, seconds, freshOne); break;
      }
    }
    ldnsRate.push_back(got[0]);
    intoRate.push_back(got[1]);
    freshRate.push_back(got[2]);
    intoRatio.push_back(got[1] / got[0]);
    freshRatio.push_back(got[2] / got[0]);
  }
  if (refused != 0) {
    std::fprintf(stderr, "bench_peers_parse: %llu messages refused while timed\n",
                 static_cast<unsigned long long>(refused));
    return 1;
  }
  const auto [minIt, maxIt] = std::minmax_element(intoRatio.begin(), intoRatio.end());
  std::printf(
      "{\"corpus\": %s, \"messages\": %zu, \"responses\": %zu, \"mean_bytes\": %.1f, "
      "\"rounds\": %d, \"seconds_per_round\": %.2f, \"cpu\": %d, \"pinned\": %s, "
      "\"dnsparse_msgs_per_s\": %.0f, \"parse_into_msgs_per_s\": %.0f, \"ldns_msgs_per_s\": %.0f, "
      "\"ratio\": %.2f, \"ratio_parse_into\": %.2f, \"ratio_parse_into_min\": %.2f, "
      "\"ratio_parse_into_max\": %.2f",
      jsonText(corpusPath ? corpusPath : "builtin").c_str(), msgs.size(), responses,
      static_cast<double>(bytes) / static_cast<double>(msgs.size()), rounds, seconds, cpu,
      pinned ? "true" : "false", median(freshRate), median(intoRate), median(ldnsRate),
      median(freshRatio), median(intoRatio), *minIt, *maxIt);
  printList("ratios", freshRatio, "%.2f");
  printList("ratios_parse_into", intoRatio, "%.2f");
  std::printf("}\n");
  return 0;
}
