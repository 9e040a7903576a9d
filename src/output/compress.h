// Compression of a batch body for the HTTP sink: none, gzip or zstd, written
// into a buffer the compressor keeps and reuses from batch to batch.
//
// Not thread-safe: one Compressor per thread (the HTTP sink keeps one beside
// its client, under the same lock).
#pragma once

#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct z_stream_s;

namespace output {

enum class Compression : uint8_t { kNone, kGzip, kZstd };

// "none", "gzip" or "zstd" (the setting's words) to the enum; nullopt for
// anything else.
std::optional<Compression> ParseCompression(std::string_view word);
// The Content-Encoding token; empty for kNone.
std::string_view ContentEncoding(Compression c);

class Compressor {
 public:
  explicit Compressor(Compression c);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  Compression kind() const { return kind_; }

  // One body in three steps: Begin, Add for each of its pieces in order,
  // then Finish, which returns the whole encoded body as a view valid until
  // the next Begin. With kNone the pieces are only joined. An error is
  // sticky until the next Begin and names the codec: "gzip: <cause>" or
  // "zstd: <cause>".
  void Begin();
  void Add(std::string_view piece);
  [[nodiscard]] base::Result<std::string_view> Finish();
  // Begin, Add(body), Finish.
  [[nodiscard]] base::Result<std::string_view> Compress(std::string_view body);

  // Tests only: makes the next Compress fail as the codec would.
  void FailNextForTest() { failNext_ = true; }

 private:
  // Runs the codec over `in` (and ends the stream when `last`), growing
  // out_ as needed; false with error_ set on failure.
  bool feed(std::string_view in, bool last);

  const Compression kind_;
  std::string out_;
  size_t used_ = 0;
  z_stream_s* gz_ = nullptr;
  ZSTD_CCtx* zs_ = nullptr;
  std::string error_;
  bool failNext_ = false;
};

}  // namespace output
