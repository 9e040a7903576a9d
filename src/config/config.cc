// Loading: read the file, lay it over the defaults, hash its bytes, validate.
#include "config/config.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace config {
namespace {

// The whole file; errors name the operation and the path as the system
// reports them ("open /x: No such file or directory").
base::Result<std::string> ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string data;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Config Default() { return Config{}; }

std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return std::string();  // only on allocation failure inside OpenSSL
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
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
  auto data = ReadFile(path);
  if (!data) return base::Fail(base::Wrap("read config", data.error()));
  return LoadBytes(*data);
}

}  // namespace config
