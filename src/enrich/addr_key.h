// The enrichment tables' keys: their time type, the fixed-size address key
// (net/addr_key.h), and how an address folds into a seeded table hash.
//
// Plain values; safe to copy and read from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/hash.h"
#include "net/addr_key.h"
#include "net/ip.h"

namespace enrich {

// Times given to the enrichment tables: a duration since an epoch the caller
// chooses. One table must always be fed from one clock (see the agent's
// enrichment clock rule for which).
using Time = std::chrono::nanoseconds;

// The tables' address key (see net/addr_key.h).
using net::AddrKey;

// The per-packet table hashes are chains of MulFold, each input word first
// combined with a secret seed, and each table has a seed of its own (see
// base/hash.h).
using base::kFold0;
using base::kFold1;
using base::kFold2;
using base::kFold3;
using base::Mix64;
using base::MulFold;
using base::TableSeed;

// An address folded into `h` (a seeded chain value): one multiplication.
inline uint64_t FoldAddr(uint64_t h, const AddrKey& k) {
  return MulFold(k.Lo() ^ h ^ kFold0,
                 k.Hi() ^ (uint64_t{k.family} << 56) ^ kFold1 ^ ((h << 32) | (h >> 32)));
}

}  // namespace enrich
