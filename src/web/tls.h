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

}  // namespace vdiskd::web
