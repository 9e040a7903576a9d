#include "output/compress.h"

#include <zlib.h>

#include <algorithm>

namespace output {
namespace {

// Fast settings: a batch is compressed once on the writer thread. zstd's
// fast level -3 keeps a batch of our JSON at about a twelfth of its size for
// about 270 ns per event; level 1 saves a third more bytes for a third more
// CPU, and gzip's fastest level costs four times as much for the same size
// (bench/output_compress.cc).
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = -3;
// windowBits 15 plus 16: a gzip header and trailer instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
// The smallest room given to the codec at a time.
constexpr size_t kMinRoom = 16 * 1024;

}  // namespace

std::optional<Compression> ParseCompression(std::string_view word) {
  if (word == "none") return Compression::kNone;
  if (word == "gzip") return Compression::kGzip;
  if (word == "zstd") return Compression::kZstd;
  return std::nullopt;
}

std::string_view ContentEncoding(Compression c) {
  switch (c) {
    case Compression::kGzip: return "gzip";
    case Compression::kZstd: return "zstd";
    case Compression::kNone: break;
  }
  return {};
}

Compressor::Compressor(Compression c) : kind_(c) {}

Compressor::~Compressor() {
  if (gz_ != nullptr) {
    deflateEnd(gz_);
    delete gz_;
  }
  if (zs_ != nullptr) ZSTD_freeCCtx(zs_);
}

void Compressor::Begin() {
  used_ = 0;
  error_.clear();
  if (failNext_) {
    failNext_ = false;
    error_ = std::string(kind_ == Compression::kZstd ? "zstd" : "gzip") + ": injected failure";
    return;
  }
  switch (kind_) {
    case Compression::kNone:
      break;
    case Compression::kGzip:
      if (gz_ == nullptr) {
        gz_ = new z_stream{};
        if (deflateInit2(gz_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
          delete gz_;
          gz_ = nullptr;
          error_ = "gzip: cannot initialise the compressor";
        }
      } else if (deflateReset(gz_) != Z_OK) {
        error_ = "gzip: cannot reset the compressor";
      }
      break;
    case Compression::kZstd:
      if (zs_ == nullptr) {
        zs_ = ZSTD_createCCtx();
        if (zs_ == nullptr) {
          error_ = "zstd: cannot create a context";
          break;
        }
        (void)ZSTD_CCtx_setParameter(zs_, ZSTD_c_compressionLevel, kZstdLevel);
        (void)ZSTD_CCtx_setParameter(zs_, ZSTD_c_checksumFlag, 1);
      }
      if (const size_t r = ZSTD_CCtx_reset(zs_, ZSTD_reset_session_only); ZSTD_isError(r)) {
        error_ = std::string("zstd: ") + ZSTD_getErrorName(r);
      }
      break;
  }
}

void Compressor::Add(std::string_view piece) {
  if (!error_.empty()) return;
  if (kind_ == Compression::kNone) {
    if (out_.size() < used_ + piece.size()) out_.resize(std::max(out_.size() * 2, used_ + piece.size()));
    piece.copy(out_.data() + used_, piece.size());
    used_ += piece.size();
    return;
  }
  (void)feed(piece, false);
}

base::Result<std::string_view> Compressor::Finish() {
  if (error_.empty() && kind_ != Compression::kNone) (void)feed({}, true);
  if (!error_.empty()) return base::Fail(error_);
  return std::string_view(out_.data(), used_);
}

base::Result<std::string_view> Compressor::Compress(std::string_view body) {
  Begin();
  Add(body);
  return Finish();
}

bool Compressor::feed(std::string_view in, bool last) {
  // The buffer only grows, and is kept for the next body; resize() writes
  // zeros only into room not used before.
  const auto room = [&] {
    if (out_.size() - used_ < kMinRoom) out_.resize(std::max(out_.size() * 2, used_ + kMinRoom));
  };
  if (kind_ == Compression::kGzip) {
    gz_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    gz_->avail_in = static_cast<uInt>(in.size());
    for (;;) {
      room();
      gz_->next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      gz_->avail_out = static_cast<uInt>(out_.size() - used_);
      const int rc = deflate(gz_, last ? Z_FINISH : Z_NO_FLUSH);
      used_ = out_.size() - gz_->avail_out;
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = std::string("gzip: ") + (gz_->msg != nullptr ? gz_->msg : "deflate failed");
        return false;
      }
      if (!last && gz_->avail_in == 0 && gz_->avail_out != 0) return true;
    }
  }
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    room();
    ZSTD_outBuffer ob{out_.data(), out_.size(), used_};
    const size_t r = ZSTD_compressStream2(zs_, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
    used_ = ob.pos;
    if (ZSTD_isError(r)) {
      error_ = std::string("zstd: ") + ZSTD_getErrorName(r);
      return false;
    }
    if (last ? r == 0 : ib.pos == ib.size) return true;
  }
}

}  // namespace output
