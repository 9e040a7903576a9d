// Loading: read the file, lay it over the defaults, hash its bytes, validate.
#include "config/config.h"

// The configuration hash uses OpenSSL's direct SHA-256 routines, not the
// EVP interface: an EVP digest starts OpenSSL's provider machinery, which
// reads its configuration and maps about 2 MB of the library that an agent
// writing to stdout or syslog never needs again. Those routines are marked
// deprecated in OpenSSL 3 but remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "base/ascii.h"
#include "base/io.h"

namespace config {

Config Default() { return Config{}; }

std::string HexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  const unsigned int len = SHA256_DIGEST_LENGTH;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(md, &ctx);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(base::kHexDigits[md[i] >> 4]);
    out.push_back(base::kHexDigits[md[i] & 0x0F]);
  }
  return out;
}

base::Result<Config> LoadBytes(std::string_view data, const LoadOptions& opts) {
  Config cfg = Default();
  if (auto st = Decode(data, cfg, opts); !st) return base::Fail(base::Wrap("parse config", st.error()));
  // The hash identifies the bytes, not their meaning: taken before any
  // rule can normalise a field.
  cfg.hash = HexSHA256(data).substr(0, 12);
  if (auto st = cfg.finalise(); !st) return base::Fail(st.error());
  return cfg;
}

base::Result<Config> Load(const std::string& path, const LoadOptions& opts) {
  // Errors name the operation and the path as the system reports them
  // ("open /x: No such file or directory").
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap("read config", data.error()));
  return LoadBytes(*data, opts);
}

}  // namespace config
