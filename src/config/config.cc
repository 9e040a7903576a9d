// Loading: read the file, lay it over the defaults, hash its bytes, validate.
#include "config/config.h"

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/io.h"

namespace config {

Config Default() { return Config{}; }

std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return std::string();  // only on allocation failure inside OpenSSL
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(base::kHexDigits[md[i] >> 4]);
    out.push_back(base::kHexDigits[md[i] & 0x0F]);
  }
  return out;
}

base::Result<Config> LoadBytes(std::string_view data) {
  Config cfg = Default();
  if (auto st = Decode(data, cfg); !st) return base::Fail(base::Wrap("parse config", st.error()));
  // The hash identifies the bytes, not their meaning: taken before any
  // rule can normalise a field.
  cfg.hash = HexSHA256(data).substr(0, 12);
  if (auto st = cfg.finalise(); !st) return base::Fail(st.error());
  return cfg;
}

base::Result<Config> Load(const std::string& path) {
  // Errors name the operation and the path as the system reports them
  // ("open /x: No such file or directory").
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap("read config", data.error()));
  return LoadBytes(*data);
}

}  // namespace config
