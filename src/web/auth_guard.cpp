#include "web/auth_guard.h"

#include <openssl/crypto.h>

#include "log/logger.h"
#include "web/app_state.h"

namespace vdiskd::web {

namespace {
constexpr HttpStatus unauthorized{401};
}  // namespace

std::expected<AuthKeyGuard, HttpStatus> AuthKeyGuard::from_request(const Request& request) {
  const AuthKey* key = request.state ? request.state->get<AuthKey>() : nullptr;
  if (!key) {
    // Start-up stores the key before listening; without it nobody may pass.
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "No auth_key in the application state: refusing the request.");
    return std::unexpected(unauthorized);
  }
  const Header* presented = request.header("auth_key");
  if (!presented) return std::unexpected(unauthorized);
  const std::string& value = presented->value;
  // The length is not secret enough to hide; the bytes are, so their comparison takes the same
  // time wherever they first differ.
  if (value.size() != key->value.size() ||
      CRYPTO_memcmp(value.data(), key->value.data(), value.size()) != 0)
    return std::unexpected(unauthorized);
  return AuthKeyGuard{};
}

}  // namespace vdiskd::web
