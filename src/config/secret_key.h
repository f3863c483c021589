#pragma once
// The 256-bit secret key: decoded from its configured Base64 text or drawn at random.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vdiskd::config {

using SecretKey = std::array<std::uint8_t, 32>;

// Exactly 44 characters of standard Base64 (with its one '=') that decode to 32 bytes.
std::optional<SecretKey> decode_secret_key(std::string_view text);

// From the system's random generator; nullopt when it fails.
std::optional<SecretKey> generate_secret_key();

}  // namespace vdiskd::config
