// Cost of decoding one captured DNS frame, and of turning it into the
// observation the handler gets (the one payload copy): through a packet, or
// in place as the capture does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "capture/decode.h"

namespace {

// Byte by byte: GCC 12 at -O3 misreports vector::insert of a short list as an
// overflow (-Warray-bounds), which -Werror builds cannot afford.
void put(std::vector<uint8_t>& b, std::initializer_list<uint8_t> v) {
  for (uint8_t x : v) b.push_back(x);
}

std::vector<uint8_t> Frame(bool v6, size_t payload) {
  std::vector<uint8_t> f = {2, 0, 0x5e, 0x10, 0, 2, 2, 0, 0x5e, 0x10, 0, 1};
  const size_t udpLen = 8 + payload;
  if (!v6) {
    put(f, {0x08, 0x00, 0x45, 0, static_cast<uint8_t>((20 + udpLen) >> 8),
                       static_cast<uint8_t>(20 + udpLen), 0x12, 0x34, 0, 0, 64, 17, 0, 0,
                       192, 0, 2, 1, 192, 0, 2, 2});
  } else {
    put(f, {0x86, 0xdd, 0x60, 0, 0, 0, static_cast<uint8_t>(udpLen >> 8),
                       static_cast<uint8_t>(udpLen), 17, 64});
    // ::ffff:192.0.2.1 -> 2001:db8::2, so the mapped case is on the path too.
    put(f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
    put(f, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  }
  put(f, {0x9c, 0x40, 0, 53, static_cast<uint8_t>(udpLen >> 8),
                     static_cast<uint8_t>(udpLen), 0, 0});
  f.resize(f.size() + payload, 0x61);
  return f;
}

void BM_Decode(benchmark::State& state) {
  const auto frame = Frame(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    auto pkt = capture::decodeEthUDP(frame);
    benchmark::DoNotOptimize(pkt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Decode)->ArgNames({"v6", "payload"})->Args({0, 40})->Args({1, 40})->Args({0, 1200});

void BM_DecodeToObservation(benchmark::State& state) {
  const auto frame = Frame(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    auto pkt = capture::decodeEthUDP(frame);
    auto obs = capture::makeObservation(*pkt);
    benchmark::DoNotOptimize(obs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeToObservation)
    ->ArgNames({"v6", "payload"})
    ->Args({0, 40})
    ->Args({1, 40})
    ->Args({0, 1200});

// The capture's own path: decoded in place into the one observation a read
// task keeps.
void BM_ObserveInPlace(benchmark::State& state) {
  const auto frame = Frame(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  capture::Observation obs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture::observeEthUDP(frame, obs));
    benchmark::DoNotOptimize(obs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ObserveInPlace)
    ->ArgNames({"v6", "payload"})
    ->Args({0, 40})
    ->Args({1, 40})
    ->Args({0, 1200});

void BM_Refuse(benchmark::State& state) {
  auto frame = Frame(false, 40);
  frame[23] = 6;  // TCP
  for (auto _ : state) {
    auto pkt = capture::decodeEthUDP(frame);
    benchmark::DoNotOptimize(pkt);
  }
}
BENCHMARK(BM_Refuse);

}  // namespace

BENCHMARK_MAIN();
