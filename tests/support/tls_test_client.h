#pragma once
// A TLS client over one loopback connection, for the in-process TLS suites and for the binary
// started with a TLS configuration, and the throwaway certificate the openssl tool makes for
// a test run.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/http_test_client.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {

struct Pem {
  std::string cert;
  std::string key;
};

inline Pem make_certificate(const TempDir& dir, const std::string& name) {
  std::string cert = (dir / (name + ".crt")).string();
  std::string key = (dir / (name + ".key")).string();
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                    "-subj /CN=localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (!run_command(cmd)) return {};
  return {read_file(cert), read_file(key)};
}

// A TLS client over the raw loopback socket; it trusts anything, as the test made the certificate.
class TlsClient {
 public:
  // `tls12_suites`: the TLS 1.2 suites the client offers, in its order of preference.
  explicit TlsClient(std::uint16_t port, int only_version = 0, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                     const char* tls12_suites = nullptr)
      : raw_(port, timeout) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (only_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);  // so that the client itself would speak old versions
      SSL_CTX_set_min_proto_version(ctx_, only_version);
      SSL_CTX_set_max_proto_version(ctx_, only_version);
    }
    if (tls12_suites) SSL_CTX_set_cipher_list(ctx_, tls12_suites);
    // The handshake's last flight and a request after it go out at once, not after the
    // service's delayed acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(raw_.fd(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, raw_.fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  std::string protocol() const { return SSL_get_version(ssl_); }
  std::string suite() const { return SSL_get_cipher_name(ssl_); }
  // "SHA256:AB:CD:..." of the certificate the server showed; empty without one.
  std::string peer_fingerprint() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool hashed = X509_digest(cert, EVP_sha256(), digest, &length) == 1;
    X509_free(cert);
    if (!hashed) return {};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "SHA256:";
    for (unsigned int i = 0; i < length; ++i) {
      if (i > 0) text += ':';
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

  bool send(std::string_view bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }

  // Head and Content-Length body of one answer, as text; empty when the connection ended first.
  std::string read_response() {
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = buffer_.find("Content-Length: ");
        std::size_t length = at < end ? std::stoul(buffer_.substr(at + 16, end - at - 16)) : 0;
        if (buffer_.size() >= end + 4 + length) {
          std::string out = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, out.size());
          return out;
        }
      }
      char chunk[4096];
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool closed_by_server() {
    char c;
    return SSL_read(ssl_, &c, 1) <= 0 && SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ && buffer_.empty();
  }

 private:
  HttpTestClient raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace vdiskd::testing
