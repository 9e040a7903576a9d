#include "signals/names.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/ascii.h"
#include "base/dynlib.h"
#include "base/hash.h"
#include "signals/short_bytes.h"

namespace signals {

// libpsl's entry points, as its header declares them.
struct RegisteredDomains::API {
  void* (*load_file)(const char*) = nullptr;
  void (*free_ctx)(void*) = nullptr;
  const char* (*registrable_domain)(const void*, const char*) = nullptr;
};

namespace {

bool fillPSL(void* h, RegisteredDomains::API& api) {
  return base::LoadSymbol(h, "psl_load_file", api.load_file) &&
         base::LoadSymbol(h, "psl_free", api.free_ctx) &&
         base::LoadSymbol(h, "psl_registrable_domain", api.registrable_domain);
}

// Opened only with dns_signals on: an agent without them never maps it.
base::LibraryTable<RegisteredDomains::API> pslLib("libpsl.so.5", &fillPSL);

// Every list gets its own number for the caches of registered domains.
uint32_t nextListID() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A tail's hash in the set of rule tails, never 0 (an empty slot).
uint64_t tailHash(std::string_view tail, uint64_t seed) {
  const uint64_t h = base::HashBytes(tail, seed ^ base::kFold3);
  return h != 0 ? h : 1;
}

bool hasTail(const std::vector<uint64_t>& set, uint64_t h) {
  const size_t mask = set.size() - 1;
  for (size_t i = h & mask; set[i] != 0; i = (i + 1) & mask) {
    if (set[i] == h) return true;
  }
  return false;
}

// The tails of every rule of the list, read as libpsl reads it: a rule is a
// line's first word, lines starting "//" are comments. An exception rule
// counts as the rule it excepts, and a wildcard label is left out (its tails
// are what matters).
base::Result<std::vector<uint64_t>> readRuleTails(const std::string& path, const std::string& ctx,
                                                  uint64_t seed) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::ErrnoError(ctx, errno));
  // Hashes first, then the set: the list's ten thousand tails never sit in
  // the heap as texts of their own.
  std::vector<uint64_t> hashes;
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line.compare(b, 2, "//") == 0) continue;
    const size_t e = line.find_first_of(" \t\r", b);
    std::string rule = base::ToLowerCopy(line.substr(b, e == std::string::npos ? e : e - b));
    if (!rule.empty() && rule[0] == '!') rule.erase(0, 1);
    for (size_t p = 0; p < rule.size();) {
      if (rule[p] != '*') hashes.push_back(tailHash(std::string_view(rule).substr(p), seed));
      const size_t dot = rule.find('.', p);
      if (dot == std::string::npos) break;
      p = dot + 1;
    }
  }
  if (in.bad()) return base::Fail(base::ErrnoError(ctx, errno));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  // At most half full: probes stay short.
  std::vector<uint64_t> set(std::bit_ceil(2 * hashes.size() + 2));
  for (const uint64_t h : hashes) {
    size_t i = h & (set.size() - 1);
    while (set[i] != 0) i = (i + 1) & (set.size() - 1);
    set[i] = h;
  }
  return set;
}

// The caches of registered domains, each thread's own: names repeat, and
// the list's lookup (some 3000 instructions) is the dearest step of a
// message. Entries carry the number of the list they were made for, so an
// entry of another list (tests, a restart) never answers.
//
// The first is keyed by registered domain, one entry each, so that all the
// names under a domain share one entry and a busy window's lookups stay in
// a few hot cache lines (one entry a name spread the lookups over a quarter
// of a megabyte, out of cache at each message). It holds only domains no
// rule of the list lies below (see settles): for those, a name's registered
// domain is the first of its tails found here.
struct DomainEntry {
  uint64_t hash;
  uint32_t list;
  uint8_t length;
  char text[51];
};
static_assert(sizeof(DomainEntry) == 64);
constexpr size_t kDomainSets = 1024;  // two ways a set: 128 KiB a thread
// The longest tail looked for, in labels: a registered domain of more is
// left to the second cache.
constexpr size_t kMostLabels = 6;

// The second is keyed by the name's hash, for the names the first cannot
// answer: names outside printable ASCII, and names under a domain that has
// rules below it ("amazonaws.com"). 16 bytes an entry: the name's hash, the
// list, the name's length and the domain's offset.
struct NameEntry {
  uint64_t hash = 0;
  uint32_t list = 0;
  uint16_t length = 0;
  uint16_t offset = 0;
};
constexpr size_t kNameSets = 2048;  // two ways a set: 64 KiB a thread

struct Caches {
  std::array<std::array<DomainEntry, 2>, kDomainSets> domains{};
  std::array<std::array<NameEntry, 2>, kNameSets> names{};
};

Caches& caches() {
  thread_local std::unique_ptr<Caches> c;
  if (!c) c = std::make_unique<Caches>();
  return *c;
}

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is zero, and of no other.
constexpr uint64_t zeroBytes(uint64_t w) {
  return ~(((w & ~kHigh) + ~kHigh) | w | ~kHigh);
}

}  // namespace

bool LowerName::Set(std::string_view name) {
  if (name.empty() || name.size() >= sizeof buf) return false;
  len = name.size();
  ndots = 0;
  // Eight bytes at a time where the machine reads them in order: the
  // bytes of every name pass here, once per message.
  uint64_t odd = 0;  // high bits of the bytes outside printable ASCII
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      std::memcpy(&w, name.data() + i, 8);
      const uint64_t x = w & ~kHigh;
      // 'A' to 'Z' (and no byte with its high bit set) gain 0x20.
      const uint64_t upper = (x + (0x80 - 'A') * kOnes) & ~(x + (0x80 - 'Z' - 1) * kOnes) & ~w & kHigh;
      w |= upper >> 2;
      std::memcpy(buf + i, &w, 8);
      odd |= (w & kHigh) | (~(x + (0x80 - 0x21) * kOnes) & kHigh) | zeroBytes(w ^ (0x7f * kOnes));
      for (uint64_t dots8 = zeroBytes(w ^ ('.' * kOnes)); dots8 != 0; dots8 &= dots8 - 1) {
        dots[ndots++] = static_cast<uint8_t>(i + static_cast<size_t>(std::countr_zero(dots8)) / 8);
      }
    }
  }
  for (; i < len; i++) {
    const char c = base::ToLower(name[i]);
    buf[i] = c;
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') dots[ndots++] = static_cast<uint8_t>(i);
    if (u <= 0x20 || u >= 0x7f) odd = 1;
  }
  bool emptyLabel = ndots != 0 && (dots[0] == 0 || dots[ndots - 1] == len - 1);
  for (size_t d = 1; d < ndots && !emptyLabel; d++) emptyLabel = dots[d] == dots[d - 1] + 1;
  plain = odd == 0 && !emptyLabel;
  return true;
}

base::Result<std::unique_ptr<RegisteredDomains>> RegisteredDomains::Load(const std::string& path,
                                                                                 uint64_t seed) {
  const std::string ctx = "dns_signals: public suffix list " + path;
  // libpsl answers a missing file with nothing and no reason: ask first.
  if (::access(path.c_str(), R_OK) != 0) return base::Fail(base::ErrnoError(ctx, errno));
  auto api = pslLib.Load();
  if (!api) return base::Fail(base::Wrap(ctx, api.error()));
  auto tails = readRuleTails(path, ctx, seed);
  if (!tails) return base::Fail(tails.error());
  void* psl = (*api)->load_file(path.c_str());
  if (psl == nullptr) return base::Fail(ctx + ": not a list libpsl can read");
  return std::unique_ptr<RegisteredDomains>(new RegisteredDomains(*api, psl, std::move(*tails), seed));
}

RegisteredDomains::RegisteredDomains(const API* api, void* ctx,
                                     std::vector<uint64_t> ruleTails, uint64_t seed)
    : api_(api),
      ctx_(ctx),
      seed_(seed),
      ruleTails_(std::move(ruleTails)),
      id_(nextListID()) {}

RegisteredDomains::~RegisteredDomains() { api_->free_ctx(ctx_); }

std::string_view RegisteredDomains::lookup(std::string_view name, bool* registered) const {
  *registered = false;
  // libpsl wants a C string: names are at most 253 bytes.
  char buf[256];
  if (name.empty() || name.size() >= sizeof buf) return name;
  name.copy(buf, name.size());
  buf[name.size()] = '\0';
  const char* rd = api_->registrable_domain(ctx_, buf);
  if (rd == nullptr) return name;
  *registered = true;
  // The result points into the buffer: the same offset in `name`.
  return name.substr(static_cast<size_t>(rd - buf));
}

std::string_view RegisteredDomains::Of(std::string_view name) const {
  bool registered = false;
  return lookup(name, &registered);
}

// A name's registered domain is its longest tail that is a public suffix,
// with one label more. If D is a name's registered domain, the tails of any
// other name under D, from D down, are the same as that name's; a tail
// longer than D can be a public suffix only by a rule longer than D that
// ends in D (as a rule, an exception or under a wildcard label), and such a
// rule has D among its tails. So when no rule has D among its tails, every
// name under D has D for its registered domain. libpsl looks names with
// labels outside ASCII up by their punycode, which the tails read here do
// not hold: a domain with a punycode label is left out.
bool RegisteredDomains::settles(std::string_view domain) const {
  if (hasTail(ruleTails_, tailHash(domain, seed_))) return false;
  for (size_t p = 0; p < domain.size();) {
    if (domain.substr(p, 4) == "xn--") return false;
    const size_t dot = domain.find('.', p);
    if (dot == std::string_view::npos) break;
    p = dot + 1;
  }
  return true;
}

RegisteredDomains::Found RegisteredDomains::OfLower(const LowerName& n, uint64_t nameHash) const {
  const std::string_view name = n.text();
  Caches& c = caches();
  if (n.plain) {
    const size_t most = std::min(n.ndots + 1, kMostLabels);
    for (size_t k = 2; k <= most; k++) {
      const size_t start = k <= n.ndots ? n.dots[n.ndots - k] + 1u : 0;
      const std::string_view tail = name.substr(start);
      if (tail.size() > sizeof DomainEntry::text) break;
      const uint64_t h = base::HashBytes(tail, seed_);
      auto& set = c.domains[h & (kDomainSets - 1)];
      for (size_t w = 0; w < set.size(); w++) {
        const DomainEntry& e = set[w];
        if (e.hash == h && e.list == id_ && e.length == tail.size() &&
            SameBytes(e.text, tail.data(), tail.size())) {
          // The most recent of a set stays first.
          if (w != 0) std::swap(set[0], set[w]);
          return {tail, h};
        }
      }
    }
  }
  auto& set = c.names[nameHash & (kNameSets - 1)];
  const auto hit = [&](const NameEntry& e) {
    return e.list == id_ && e.hash == nameHash && e.length == name.size();
  };
  if (hit(set[0]) || hit(set[1])) {
    if (!hit(set[0])) std::swap(set[0], set[1]);
    const std::string_view d = name.substr(set[0].offset);
    return {d, base::HashBytes(d, seed_)};
  }
  bool registered = false;
  const std::string_view d = lookup(name, &registered);
  const uint64_t h = base::HashBytes(d, seed_);
  if (n.plain && registered && d.size() <= sizeof DomainEntry::text &&
      static_cast<size_t>(std::count(d.begin(), d.end(), '.')) < kMostLabels && settles(d)) {
    auto& ds = c.domains[h & (kDomainSets - 1)];
    ds[1] = ds[0];
    ds[0].hash = h;
    ds[0].list = id_;
    ds[0].length = static_cast<uint8_t>(d.size());
    std::memcpy(ds[0].text, d.data(), d.size());
  } else {
    set[1] = set[0];
    set[0] = NameEntry{nameHash, id_, static_cast<uint16_t>(name.size()),
                       static_cast<uint16_t>(name.size() - d.size())};
  }
  return {d, h};
}

namespace {

// n * log2(n) for every count a name's bytes can reach, so that a name's
// entropy takes one logarithm instead of one per distinct byte.
const std::array<double, 256>& nLog2n() {
  static const std::array<double, 256> t = [] {
    std::array<double, 256> v{};
    for (size_t n = 1; n < v.size(); n++) v[n] = static_cast<double>(n) * std::log2(n);
    return v;
  }();
  return t;
}

}  // namespace

Subdomain SubdomainOf(std::string_view name, std::string_view domain) {
  Subdomain s;
  if (domain.size() + 1 >= name.size()) return s;
  s.text = name.substr(0, name.size() - domain.size() - 1);
  // A name is at most 255 bytes, so a byte's count fits in one byte.
  std::array<uint8_t, 256> counts{};
  uint32_t total = 0;
  uint32_t label = 0;
  for (unsigned char c : s.text) {
    if (c == '.') {
      label = 0;
      continue;
    }
    counts[c]++;
    total++;
    if (++label > s.longestLabel) s.longestLabel = label;
  }
  if (total == 0) return s;
  // H = log2(N) - (1/N) * sum(n * log2(n)), over the bytes the text holds
  // (each taken once: its count is cleared as it is summed).
  const auto& t = nLog2n();
  double sum = 0;
  for (unsigned char c : s.text) {
    sum += t[counts[c]];
    counts[c] = 0;
  }
  const double h = std::log2(static_cast<double>(total)) - sum / total;
  s.entropyMilli = static_cast<uint32_t>(std::lround(std::max(0.0, h) * 1000));
  return s;
}

}  // namespace signals
