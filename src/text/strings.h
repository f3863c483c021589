#pragma once
// The small pieces of text handling every layer shares: blanks trimmed, a text split at a
// separator, bytes written as hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::text {

// Without the spaces and horizontal tabs at either end (HTTP's optional whitespace).
inline std::string_view trim_blanks(std::string_view s) {
  constexpr auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The parts between the separators, empty ones included: "a,,b" gives "a", "", "b" and "" gives "".
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

enum class HexCase { lower, upper };

// The digit of a value below 16.
inline char hex_digit(unsigned value, HexCase letters = HexCase::lower) {
  constexpr std::string_view digits = "0123456789abcdef0123456789ABCDEF";
  return digits[(letters == HexCase::upper ? 16 : 0) + (value & 0xF)];
}

// Appends the byte's two hexadecimal digits, the high one first.
inline void append_hex_byte(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower) {
  out += hex_digit(byte >> 4, letters);
  out += hex_digit(byte & 0xF, letters);
}

// A certificate's SHA-256 as the service prints it and the client pins it: "SHA256:" and the
// digest's bytes as upper-case pairs joined by colons, the form OpenSSL's own tools print.
inline std::string fingerprint_text(std::span<const std::uint8_t> digest) {
  std::string text = "SHA256:";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) text += ':';
    append_hex_byte(text, digest[i], HexCase::upper);
  }
  return text;
}

}  // namespace vdiskd::text
