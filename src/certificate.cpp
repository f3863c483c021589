#include "certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <system_error>
#include <variant>

#include "config/config_error.h"
#include "config/loader.h"
#include "log/logger.h"
#include "text/host_path.h"
#include "text/strings.h"

namespace vdiskd {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Long enough for a host that is replaced before its certificate runs out; a pinned certificate
// is trusted for what it is, not until a date.
constexpr long validity_days = 3650;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

std::expected<std::string, std::string> fingerprint_of(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::unexpected(openssl_error("cannot hash the certificate"));
  return text::fingerprint_text(std::span<const std::uint8_t>(digest, length));
}

std::expected<std::string, std::string> pem_of(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::unexpected(openssl_error("cannot write PEM"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A name fit for a DNS entry of the subject alternative names: letters, digits, '-' and '.'.
bool dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

struct Pair {
  std::string cert_pem, key_pem, fingerprint;
};

// A self-signed certificate for the host's name and localhost: ECDSA P-256 signed with SHA-256,
// a random 127-bit serial, for a server (no authority of its own).
std::expected<Pair, std::string> make_pair(const std::string& host) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("cannot make an ECDSA P-256 key"));
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("cannot make a certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_error("no random serial number"));
  serial[0] &= 0x7F;  // positive
  serial[0] |= 0x40;  // and 16 bytes long
  std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
  const std::string common_name = host.empty() ? "localhost" : host;
  std::string names = "DNS:localhost";
  if (!host.empty() && host != "localhost") names = "DNS:" + host + "," + names;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const bool built =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && number &&
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(validity_days), 0, nullptr) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
      add_extension(cert.get(), NID_subject_alt_name, names) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return std::unexpected(openssl_error("cannot make the certificate"));
  auto cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  if (!cert_pem) return std::unexpected(cert_pem.error());
  // PKCS #8, unencrypted: the service reads it at every start without a passphrase.
  auto key_pem =
      pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!key_pem) return std::unexpected(key_pem.error());
  auto fingerprint = fingerprint_of(cert.get());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return Pair{std::move(*cert_pem), std::move(*key_pem), std::move(*fingerprint)};
}

int refuse(const std::string& text) {
  std::fprintf(stderr, "vdiskd: %s\n", text.c_str());
  return 1;
}

}  // namespace

std::expected<std::string, std::string> certificate_fingerprint(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(openssl_error("no certificate"));
  return fingerprint_of(cert.get());
}

int make_certificate_command(const std::string& folder) {
  const std::filesystem::path dir = text::host_path(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(text::system_path(dir), ec)) return refuse(folder + " is not a folder");
  const std::filesystem::path cert_path = dir / certificate_file_name;
  const std::filesystem::path key_path = dir / key_file_name;
  // An existing pair is what the clients pin: it is never replaced, and half of one is not mended.
  for (const auto& path : {cert_path, key_path})
    if (std::filesystem::symlink_status(text::system_path(path), ec).type() != std::filesystem::file_type::not_found)
      return refuse(text::path_text(path) + " exists; it is left as it is (remove both files to make a new pair)");
  const std::string host = certificate_files::host_name();
  auto pair = make_pair(dns_name(host) ? host : std::string());
  if (!pair) return refuse(pair.error());
  // The key first: a certificate is never left without its key.
  if (auto written = certificate_files::write_new_file(key_path, pair->key_pem, true); !written)
    return refuse(written.error());
  if (auto written = certificate_files::write_new_file(cert_path, pair->cert_pem, false); !written) {
    std::filesystem::remove(text::system_path(key_path), ec);
    return refuse(written.error());
  }
  const std::string names = dns_name(host) && host != "localhost" ? host + " and localhost" : "localhost";
  std::printf("vdiskd: made %s (self-signed, ECDSA P-256, for %s, %ld days) and its key %s\n"
              "The certificate's fingerprint, which clients pin (vdiskd-backup --fingerprint):\n%s\n",
              text::path_text(cert_path).c_str(), names.c_str(), validity_days, text::path_text(key_path).c_str(),
              pair->fingerprint.c_str());
  return 0;
}

int fingerprint_command() {
  auto settings = config::load_settings();
  if (!settings) {
    log::init_logger(config::LogLevel::debug, config::color_switch());
    config::print_config_error(settings.error());
    return 1;
  }
  if (!settings->tls)
    return refuse("the configuration names no certificate: set tls = { certs = \"cert.pem\", key = \"key.pem\" }");
  auto fingerprint = certificate_fingerprint(settings->tls->certs_pem);
  if (!fingerprint) return refuse(fingerprint.error());
  std::printf("%s\n", fingerprint->c_str());
  return 0;
}

}  // namespace vdiskd
