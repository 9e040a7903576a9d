#include "signals/names.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/dynlib.h"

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

}  // namespace

base::Result<std::unique_ptr<RegisteredDomains>> RegisteredDomains::Load(const std::string& path) {
  const std::string ctx = "dns_signals: public suffix list " + path;
  // libpsl answers a missing file with nothing and no reason: ask first.
  if (::access(path.c_str(), R_OK) != 0) return base::Fail(base::ErrnoError(ctx, errno));
  auto api = pslLib.Load();
  if (!api) return base::Fail(base::Wrap(ctx, api.error()));
  void* psl = (*api)->load_file(path.c_str());
  if (psl == nullptr) return base::Fail(ctx + ": not a list libpsl can read");
  return std::unique_ptr<RegisteredDomains>(new RegisteredDomains(*api, psl));
}

RegisteredDomains::~RegisteredDomains() { api_->free_ctx(ctx_); }

std::string_view RegisteredDomains::Of(std::string_view name) const {
  // libpsl wants a C string: names are at most 253 bytes.
  char buf[256];
  if (name.empty() || name.size() >= sizeof buf) return name;
  name.copy(buf, name.size());
  buf[name.size()] = '\0';
  const char* rd = api_->registrable_domain(ctx_, buf);
  if (rd == nullptr) return name;
  // The result points into the buffer: the same offset in `name`.
  return name.substr(static_cast<size_t>(rd - buf));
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
