#pragma once
// A TLS client over one loopback connection, for the in-process TLS suites and for the binary
// started with a TLS configuration, and the throwaway certificate the openssl tool makes for
// a test run.

#include <openssl/err.h>
#include <openssl/ssl.h>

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
  explicit TlsClient(std::uint16_t port, int only_version = 0, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
      : raw_(port, timeout) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (only_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);  // so that the client itself would speak old versions
      SSL_CTX_set_min_proto_version(ctx_, only_version);
      SSL_CTX_set_max_proto_version(ctx_, only_version);
    }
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
