#include "web/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "web/tls_stream.h"

namespace vdiskd::web {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// The most recent entry of OpenSSL's error queue, which is then emptied so that it cannot be
// mistaken for the cause of a later failure on this thread.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

BioPtr memory_bio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::expected<void, std::string> use_chain(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return std::unexpected(openssl_error("cannot read the certificate chain"));
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return std::unexpected(openssl_error("no certificate in the certificate chain"));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return std::unexpected(openssl_error("the certificate was refused"));
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {  // takes ownership only on success
      X509_free(next);
      return std::unexpected(openssl_error("an intermediate certificate was refused"));
    }
  }
  ERR_clear_error();  // the loop ends on "no start line", which is no failure
  return {};
}

std::expected<void, std::string> use_key(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return std::unexpected(openssl_error("cannot read the private key"));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error("no private key"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return std::unexpected(openssl_error("the private key was refused"));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected(openssl_error("the private key does not match the certificate"));
  return {};
}

// A hardened server's profile. TLS 1.2 only with ephemeral ECDH and AEAD suites (forward secrecy,
// no CBC padding oracles), TLS 1.3 with OpenSSL's suites; the server's order of them wins, so a
// client that lists a weaker suite first still gets the strongest both speak. No resumption: no tickets (their key
// would live as long as the process) and no session cache; a handshake costs little next to a
// disk request. Renegotiation off. ALPN: HTTP/1.1 is the one protocol spoken; a client that
// offers others only gets the alert RFC 7301 prescribes.
constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* offered,
                  unsigned int offered_len, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, http11, sizeof http11, offered, offered_len) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::expected<void, std::string> harden(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, tls12_suites) != 1)
    return std::unexpected(openssl_error("cannot set the TLS versions and suites"));
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_alpn_select_cb(ctx, &select_http11, nullptr);
  return {};
}

// `saved_code` is the socket error code of the failed call (errno, or Winsock's own, which a
// Winsock failure never puts in errno).
SocketError tls_io_error(SSL* ssl, int rc, int saved_code) {
  int reason = SSL_get_error(ssl, rc);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
    return SocketError{SocketError::Kind::timeout, "timed out"};
  if (reason == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (saved_code == 0) return SocketError{SocketError::Kind::reset, "connection reset by peer"};
    SocketError error = socket_error_from_code(saved_code);
    if (error.kind == SocketError::Kind::reset) return SocketError{SocketError::Kind::reset, "connection reset by peer"};
    if (error.kind == SocketError::Kind::other) error.text = "tls: " + error.text;
    return error;
  }
  return SocketError{SocketError::Kind::other, openssl_error("tls")};
}

class TlsStream final : public TlsSession {
 public:
  // The session reads the socket itself; a callback before each of its reads keeps it to the
  // stream's read deadline.
  TlsStream(const Socket& socket, SslPtr ssl) : TlsSession(socket), ssl_(std::move(ssl)) {
    BIO* bio = SSL_get_rbio(ssl_.get());
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(bio, &before_read);
  }

  std::expected<Wait, std::string> handshake_step() override {
    clear_socket_error();
    int rc = SSL_accept(ssl_.get());
    if (rc == 1) return Wait::none;
    int saved = last_socket_error_code();
    if (Wait wait = wait_of(SSL_get_error(ssl_.get(), rc)); wait != Wait::none) return wait;
    return std::unexpected("handshake failed: " + tls_io_error(ssl_.get(), rc, saved).text);
  }

  Wait waits_for() const override { return last_wait_; }

  std::expected<std::size_t, SocketError> read(std::span<char> out) override {
    std::size_t got = 0;
    clear_socket_error();
    int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &got);
    if (rc == 1) return got;
    int saved = last_socket_error_code();
    int reason = SSL_get_error(ssl_.get(), rc);
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    last_wait_ = wait_of(reason);
    return std::unexpected(tls_io_error(ssl_.get(), rc, saved));
  }

  std::expected<void, SocketError> write(std::span<const char> bytes) override {
    while (!bytes.empty()) {
      std::size_t put = 0;
      clear_socket_error();
      int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &put);
      if (rc != 1) {
        int saved = last_socket_error_code();
        SocketError error = tls_io_error(ssl_.get(), rc, saved);
        // A wait that ran out of the send time limit: the same write again, while the pace holds.
        SendPace* pace = send_pace();
        if (error.kind == SocketError::Kind::timeout && pace && pace->moved(0, clock_now())) continue;
        if (error.kind == SocketError::Kind::timeout && pace) error.text = "the peer reads too slowly";
        write_failed_ = true;
        return std::unexpected(error);
      }
      if (SendPace* pace = send_pace(); pace && !pace->moved(put, clock_now())) {
        write_failed_ = true;
        return std::unexpected(SocketError{SocketError::Kind::timeout, "the peer reads too slowly"});
      }
      bytes = bytes.subspan(put);
    }
    return {};
  }

  std::expected<void, SocketError> close() override {
    // Our close alert, the peer's answer not awaited; after a failed write it could only wait
    // for a client that does not read.
    if (!write_failed_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
    return socket().shutdown(ShutdownDirection::both);
  }

 private:
  static long before_read(BIO* bio, int oper, const char*, std::size_t, int, long, int ret, std::size_t*) {
    if (oper != BIO_CB_READ) return ret;
    const auto* self = reinterpret_cast<const TlsStream*>(BIO_get_callback_arg(bio));
    return self->apply_read_deadline() ? ret : -1;
  }

  static Wait wait_of(int reason) {
    if (reason == SSL_ERROR_WANT_READ) return Wait::readable;
    if (reason == SSL_ERROR_WANT_WRITE) return Wait::writable;
    return Wait::none;
  }

  SslPtr ssl_;
  bool write_failed_ = false;
  Wait last_wait_ = Wait::readable;
};

}  // namespace

struct TlsServer::Impl {
  CtxPtr ctx;
};

TlsServer::TlsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServer::TlsServer(TlsServer&&) noexcept = default;
TlsServer& TlsServer::operator=(TlsServer&&) noexcept = default;
TlsServer::~TlsServer() = default;

std::expected<TlsServer, std::string> TlsServer::create(const config::TlsConfig& tls) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(openssl_error("cannot create the TLS context"));
  if (auto hardened = harden(ctx.get()); !hardened) return std::unexpected(hardened.error());
  // The level Debian's system configuration sets; that file is never read (init_tls_library).
  SSL_CTX_set_security_level(ctx.get(), 2);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  if (auto chain = use_chain(ctx.get(), tls.certs_pem); !chain) return std::unexpected(chain.error());
  if (auto key = use_key(ctx.get(), tls.key_pem); !key) return std::unexpected(key.error());
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  return TlsServer(std::move(impl));
}

std::expected<std::unique_ptr<TlsSession>, std::string> tls_session(const TlsServer& tls, const Socket& socket) {
  SslPtr ssl(SSL_new(tls.impl().ctx.get()));
  if (!ssl) return std::unexpected(openssl_error("cannot create a TLS session"));
  if (SSL_set_fd(ssl.get(), socket.native()) != 1) return std::unexpected(openssl_error("cannot attach the TLS session"));
  return std::make_unique<TlsStream>(socket, std::move(ssl));
}

bool init_tls_library() {
  // Without OPENSSL_INIT_NO_LOAD_CONFIG the first call of almost any OpenSSL function reads the
  // configuration file. Nothing later can switch it back on: OpenSSL initialises once per process.
  const uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
  return OPENSSL_init_ssl(options, nullptr) == 1;
}

}  // namespace vdiskd::web
