// DNS signals' tables under load: the cost of one message and what the
// tables hold, for ordinary traffic (a few thousand names asked again and
// again) and for a flood of random names (every name new, under one
// registered domain or each under its own), at the default bound.
//
// Reports `rows`, `overflow`, `sketch_bytes` and `bytes_per_row` (sketch
// bytes and the rows' own) at the end of the window each run fills.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "signals/names.h"
#include "signals/tables.h"

namespace {

const signals::RegisteredDomains& List() {
  static auto rd = signals::RegisteredDomains::Load();
  return **rd;
}

enum class Load { kOrdinary, kFloodOneDomain, kFloodManyDomains };

std::vector<std::string> names(Load load, size_t n) {
  std::mt19937_64 rng(11);
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyz234567";
  const auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) s += kAlpha[rng() % 32];
    return s;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) {
    switch (load) {
      case Load::kOrdinary:
        out.push_back("h" + std::to_string(i % 4000) + ".site" + std::to_string(i % 40) + ".com");
        break;
      case Load::kFloodOneDomain:
        out.push_back(word(48) + ".t.tunnel.example.com");
        break;
      case Load::kFloodManyDomains:
        out.push_back(word(8) + "." + word(12) + ".com");
        break;
    }
  }
  return out;
}

void BM_Observe(benchmark::State& state, Load load) {
  const std::vector<std::string> ns = names(load, 1 << 18);
  const net::IPAddr client = *net::IPAddr::Parse("198.51.100.1");
  signals::Thresholds t;  // the defaults, max_keys included
  auto tables = std::make_unique<signals::Tables>(List(), t);
  const auto now = std::chrono::system_clock::now();
  size_t i = 0;
  for (auto _ : state) {
    tables->Observe({client, ns[i++ & (ns.size() - 1)], 1, false, 0, nullptr, now});
  }
  const signals::Stats s = tables->stats();
  state.counters["rows"] = static_cast<double>(s.rows);
  state.counters["overflow"] = static_cast<double>(s.overflow);
  state.counters["sketch_bytes"] = static_cast<double>(s.sketchBytes);
  state.counters["bytes_per_row"] =
      s.rows ? static_cast<double>(s.sketchBytes + s.tableBytes) / static_cast<double>(s.rows) : 0;
}
BENCHMARK_CAPTURE(BM_Observe, ordinary, Load::kOrdinary);
BENCHMARK_CAPTURE(BM_Observe, flood_one_domain, Load::kFloodOneDomain);
BENCHMARK_CAPTURE(BM_Observe, flood_many_domains, Load::kFloodManyDomains);

}  // namespace

BENCHMARK_MAIN();
