#include "config/secret_key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace vdiskd::config {
namespace {

constexpr std::size_t encoded_size = 44;

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<SecretKey> decode_secret_key(std::string_view text) {
  // 32 bytes take 43 digits and one '='; EVP_DecodeBlock would also skip blanks and accept
  // other paddings, so the shape is checked first.
  if (text.size() != encoded_size || text.back() != '=') return std::nullopt;
  if (!std::all_of(text.begin(), text.end() - 1, is_base64_digit)) return std::nullopt;
  std::array<unsigned char, 33> decoded{};
  int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n != 33) return std::nullopt;
  SecretKey key{};
  std::copy_n(decoded.begin(), key.size(), key.begin());
  return key;
}

std::optional<SecretKey> generate_secret_key() {
  SecretKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  return key;
}

}  // namespace vdiskd::config
