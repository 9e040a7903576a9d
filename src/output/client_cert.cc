#include "output/client_cert.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/gofmt.h"
#include "base/io.h"

namespace output {
namespace {

// An encrypted key would make OpenSSL ask for a passphrase on the terminal;
// the agent has none to give, so the key is simply not usable.
int noPassphrase(char*, int, int, void*) { return 0; }

// Overwrites the key's bytes before the buffer is released.
struct Cleansed {
  std::string text;
  ~Cleansed() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

base::Status CheckClientCertificate(const std::string& certPath, const std::string& keyPath) {
  auto certPEM = base::ReadFile(certPath);
  if (!certPEM) return base::Fail(base::Wrap("read output.client_cert", certPEM.error()));

  struct stat st;
  if (::stat(keyPath.c_str(), &st) != 0) {
    return base::Fail(base::Wrap("read output.client_key", base::ErrnoError("open " + keyPath, errno)));
  }
  if ((st.st_mode & 077) != 0) {
    return base::Fail(fmt::format(
        "output.client_key {} is readable by group or others (mode {:04o}); allow its owner only "
        "(chmod 600)",
        base::Quote(keyPath), st.st_mode & 07777));
  }
  Cleansed key;
  {
    auto k = base::ReadFile(keyPath);
    if (!k) return base::Fail(base::Wrap("read output.client_key", k.error()));
    key.text = std::move(*k);
  }

  BIO* cb = BIO_new_mem_buf(certPEM->data(), static_cast<int>(certPEM->size()));
  X509* cert = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, noPassphrase, nullptr) : nullptr;
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key.text.data(), static_cast<int>(key.text.size()));
  EVP_PKEY* pkey = kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, noPassphrase, nullptr)
                                 : nullptr;
  BIO_free(kb);
  ERR_clear_error();

  base::Status result;
  if (cert == nullptr) {
    result = base::Fail("output.client_cert " + base::Quote(certPath) +
                        " contains no usable certificate");
  } else if (pkey == nullptr) {
    result = base::Fail("output.client_key " + base::Quote(keyPath) +
                        " contains no usable private key");
  } else if (X509_check_private_key(cert, pkey) != 1) {
    result = base::Fail("output.client_key " + base::Quote(keyPath) +
                        " does not match output.client_cert " + base::Quote(certPath));
  }
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return result;
}

}  // namespace output
