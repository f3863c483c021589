#include "config/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace vdiskd::config::crypto {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every PEM certificate in the text, at least one; a block that does not decode spoils the file.

// An encrypted key would otherwise make OpenSSL ask for a pass phrase on the terminal.
int refuse_passphrase(char*, int, int, void*) { return -1; }

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

constexpr std::string_view pkcs1_header = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view pkcs8_header = "-----BEGIN PRIVATE KEY-----";

}  // namespace

bool is_certificate_chain(const std::string& pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return false;
  ERR_clear_error();
  std::size_t count = 0;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++count;
  }
  unsigned long last = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return count > 0 && clean_end;
}

bool is_private_key(const std::string& pem) {
  std::string_view header = first_line(pem);
  if (header != pkcs1_header && header != pkcs8_header) return false;
  BioPtr bio = memory_bio(pem);
  if (!bio) return false;
  // The first block begins on the first line, so it is the one whose header was checked.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr));
  ERR_clear_error();
  return key != nullptr;
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  std::vector<unsigned char> decoded(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(n));
  return decoded;
}

bool random_bytes(std::span<unsigned char> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

}  // namespace vdiskd::config::crypto
