#pragma once
// What the configuration asks of OpenSSL: whether the `tls` files are PEM certificates and a
// private key, the Base64 of `secret_key`, and random bytes for a generated key.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::config::crypto {

// Every PEM certificate in the text, at least one; a block that does not decode spoils the file.
bool is_certificate_chain(const std::string& pem);
// One unencrypted private key (PKCS#1 or PKCS#8) whose block begins on the first line.
bool is_private_key(const std::string& pem);
// The bytes of a Base64 block as OpenSSL's block decoder gives them (a multiple of three, the
// padding's zeros included); nothing when it is no Base64.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);
// Fills `out` from the system's random generator; false when it fails.
bool random_bytes(std::span<unsigned char> out);

}  // namespace vdiskd::config::crypto
