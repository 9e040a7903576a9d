#include "output/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include "base/gofmt.h"
#include "base/io.h"

namespace output {
namespace {

// Re-encodes every usable certificate of a PEM text: blocks of type
// CERTIFICATE without headers whose content parses. Other blocks (keys,
// broken ones) are passed over. Returns the PEM of the certificates kept and
// their number.
std::pair<std::string, int> usableCertificates(const std::string& pem) {
  std::pair<std::string, int> result{{}, 0};
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return result;
  }
  for (;;) {
    const long before = static_cast<long>(BIO_pending(in));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derLen = 0;
    if (PEM_read_bio(in, &name, &header, &der, &derLen) == 1) {
      if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
        const unsigned char* p = der;
        X509* cert = d2i_X509(nullptr, &p, derLen);
        if (cert != nullptr && PEM_write_bio_X509(out, cert) == 1) result.second++;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    // A broken block is skipped like any other; stop at the end of the text
    // or when a read made no progress.
    const long after = static_cast<long>(BIO_pending(in));
    if (after == 0 || after >= before) break;
  }
  ERR_clear_error();
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  if (len > 0) result.first.assign(data, static_cast<size_t>(len));
  BIO_free(in);
  BIO_free(out);
  return result;
}

}  // namespace

base::Result<std::string> LoadTrustedPEM(const std::string& caFile) {
  auto pem = base::ReadFile(caFile);
  if (!pem) return base::Fail(base::Wrap("read output.ca_file", pem.error()));
  auto [certs, n] = usableCertificates(*pem);
  if (n == 0) {
    return base::Fail("output.ca_file " + base::Quote(caFile) + " contains no usable certificate");
  }
  return std::move(certs);
}

}  // namespace output
