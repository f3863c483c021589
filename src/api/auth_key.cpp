#include "api/auth_key.h"

#include <openssl/crypto.h>

#include <utility>

#include "log/launch_block.h"

namespace vdiskd::api {

namespace {
constexpr web::HttpStatus unauthorized{401};
}  // namespace

std::string attach_auth_key(const config::Settings& settings) {
  auto key = settings.get_string("auth_key");
  if (!key) log::fatal_stop("auth_key is a required config option: " + config::debug_form(key.error()));
  return std::move(*key);
}

std::expected<AuthKeyGuard, web::HttpStatus> AuthKeyGuard::from_request(const web::Request& request,
                                                                       std::string_view key) {
  const web::Header* presented = request.header("auth_key");
  if (!presented) return std::unexpected(unauthorized);
  const std::string& value = presented->value;
  // The length is not secret enough to hide; the bytes are, so their comparison takes the same
  // time wherever they first differ.
  if (value.size() != key.size() || CRYPTO_memcmp(value.data(), key.data(), value.size()) != 0)
    return std::unexpected(unauthorized);
  return AuthKeyGuard{};
}

}  // namespace vdiskd::api
