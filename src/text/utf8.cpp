#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vdiskd::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t length;                  // 0: not a lead byte
  std::uint8_t second_lo, second_hi;  // the allowed range of the byte after it
};

// Table 3-7 of the Unicode standard: well-formed byte sequences.
Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The length of the well-formed sequence at `at`, or 0 with `bad` set to the length of the
// maximal ill-formed part to replace.
std::size_t sequence_at(std::string_view s, std::size_t at, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  Lead lead = lead_of(byte(at));
  if (lead.length == 0) {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < lead.length && at + i < s.size(); ++i) {
    std::uint8_t b = byte(at + i);
    std::uint8_t lo = i == 1 ? lead.second_lo : 0x80, hi = i == 1 ? lead.second_hi : 0xBF;
    if (b < lo || b > hi) break;
  }
  if (i == lead.length) return i;
  bad = i;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Header values and paths are mostly ASCII: those bytes need no table, eight at a time.
    if (at + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t bad = 0, n = sequence_at(bytes, at, bad);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

CodePoint code_point_at(std::string_view bytes, std::size_t at) {
  std::size_t bad = 0, n = sequence_at(bytes, at, bad);
  if (n == 0) return {};
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])); };
  std::uint32_t value = n == 1 ? b(0) : b(0) & (0x7Fu >> n);
  for (std::size_t i = 1; i < n; ++i) value = (value << 6) | (b(i) & 0x3F);
  return {value, n};
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t bad = 0, n = sequence_at(bytes, at, bad);
    if (n > 0) {
      out.append(bytes.substr(at, n));
      at += n;
    } else {
      out.append(replacement);
      at += bad;
    }
  }
  return out;
}

}  // namespace vdiskd::text
