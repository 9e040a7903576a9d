#include "signals/names.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <mutex>

#include "base/dynlib.h"

namespace signals {

// libpsl's entry points, as its header declares them.
struct RegisteredDomains::API {
  void* (*load_file)(const char*) = nullptr;
  void (*free_ctx)(void*) = nullptr;
  const char* (*registrable_domain)(const void*, const char*) = nullptr;
};

namespace {

base::Result<const RegisteredDomains::API*> loadPSL() {
  static std::once_flag once;
  static RegisteredDomains::API api;
  static base::Error err;
  static bool ok = false;
  std::call_once(once, [] {
    auto lib = base::OpenLibrary("libpsl.so.5", [](void* h) {
      return base::LoadSymbol(h, "psl_load_file", api.load_file) &&
             base::LoadSymbol(h, "psl_free", api.free_ctx) &&
             base::LoadSymbol(h, "psl_registrable_domain", api.registrable_domain);
    });
    if (lib) {
      ok = true;
    } else {
      err = lib.error();
    }
  });
  if (!ok) return base::Fail(err);
  return &api;
}

}  // namespace

base::Result<std::unique_ptr<RegisteredDomains>> RegisteredDomains::Load(const std::string& path) {
  const std::string ctx = "dns_signals: public suffix list " + path;
  // libpsl answers a missing file with nothing and no reason: ask first.
  if (::access(path.c_str(), R_OK) != 0) return base::Fail(base::ErrnoError(ctx, errno));
  auto api = loadPSL();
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

Subdomain SubdomainOf(std::string_view name, std::string_view domain) {
  Subdomain s;
  if (domain.size() + 1 >= name.size()) return s;
  s.text = name.substr(0, name.size() - domain.size() - 1);
  std::array<uint32_t, 256> counts{};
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
  double h = 0;
  for (uint32_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / total;
    h -= p * std::log2(p);
  }
  s.entropyMilli = static_cast<uint32_t>(std::lround(h * 1000));
  return s;
}

}  // namespace signals
