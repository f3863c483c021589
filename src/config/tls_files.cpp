#include "config/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "config/file_text.h"

namespace vdiskd::config {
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

std::filesystem::path resolve(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path.is_relative() ? base / path : path;
}

}  // namespace

std::expected<TlsConfig, ConfigError> load_tls_files(const TlsFiles& files) {
  auto certs = read_file_text(resolve(files.certs, files.base_dir));
  if (!certs) return std::unexpected(Io{certs.error(), "tls.certs"});
  auto key = read_file_text(resolve(files.key, files.base_dir));
  if (!key) return std::unexpected(Io{key.error(), "tls.key"});
  if (!is_certificate_chain(*certs))
    return std::unexpected(BadType{files.qualified_name, "a valid certificates file",
                                   "malformed PEM file", files.config_path});
  if (!is_private_key(*key))
    return std::unexpected(BadType{files.qualified_name, "a valid private key file",
                                   "malformed PEM file", files.config_path});
  return TlsConfig{std::move(*certs), std::move(*key)};
}

}  // namespace vdiskd::config
