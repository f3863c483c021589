#include "text/debug_quoted.h"

#include <cstdint>

#include "text/strings.h"
#include "text/utf8.h"

namespace vdiskd::text {

namespace {

std::string hex(std::uint32_t value) {
  std::string out;
  do {
    out.insert(out.begin(), hex_digit(value & 0xF));
    value >>= 4;
  } while (value != 0);
  return out;
}

struct Escape {
  char c;
  std::string_view text;
};
constexpr Escape escapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\0', "\\0"},
};

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = code_point_at(text, at);
    if (n == 0) {  // not text at all: show the byte itself
      out += "\\x";
      append_hex_byte(out, static_cast<std::uint8_t>(text[at]));
      ++at;
      continue;
    }
    const Escape* escape = nullptr;
    for (const Escape& e : escapes)
      if (n == 1 && e.c == text[at]) escape = &e;
    if (escape)
      out += escape->text;
    else if (is_control(cp))
      out += "\\u{" + hex(cp) + "}";
    else
      out.append(text.substr(at, n));
    at += n;
  }
  return out + "\"";
}

}  // namespace vdiskd::text
