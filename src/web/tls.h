#pragma once
// TLS for the connection layer: one server context from the configured chain and key.

#include <expected>
#include <memory>
#include <string>

#include "config/settings.h"

namespace vdiskd::web {

class TlsServer {
 public:
  static std::expected<TlsServer, std::string> create(const config::TlsConfig& tls);
  TlsServer(TlsServer&&) noexcept;
  TlsServer& operator=(TlsServer&&) noexcept;
  ~TlsServer();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// OpenSSL set up before its first use, so that it loads nothing from disk that the service did not
// name: no openssl.cnf (from its build-time folder or OPENSSL_CONF) and through it no provider or
// engine module. vdiskd runs as LocalSystem on Windows, where such a folder may be one that any
// user can create.
//
// Call first thing in main, before anything else touches OpenSSL (the configuration reads PEM
// files and draws the secret key through it); false when OpenSSL refused, which it reports on its
// error queue.
bool init_tls_library();

}  // namespace vdiskd::web
