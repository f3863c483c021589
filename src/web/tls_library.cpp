#include "web/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace vdiskd::web {

bool init_tls_library() {
  // Without OPENSSL_INIT_NO_LOAD_CONFIG the first call of almost any OpenSSL function reads the
  // configuration file. Nothing later can switch it back on: OpenSSL initialises once per process.
  const uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
  return OPENSSL_init_ssl(options, nullptr) == 1;
}

}  // namespace vdiskd::web
