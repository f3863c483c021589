/*
 * Appends JSON values to the caller's string, so that a whole record grows in one buffer; keys,
 * commas and braces are the caller's part.
 */
#include "api/json_text.h"

#include "text/strings.h"

#include <charconv>

namespace vdiskd::api {

namespace {

struct ShortEscape {
  char c;
  std::string_view text;
};
constexpr ShortEscape short_escapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"},
};

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  for (char c : utf8) {
    const ShortEscape* escape = nullptr;
    for (const ShortEscape& e : short_escapes)
      if (e.c == c) escape = &e;
    if (escape) {
      out += escape->text;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      text::append_hex_byte(out, static_cast<std::uint8_t>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_json_number(std::string& out, std::uint64_t value) {
  // Twenty digits hold the largest value, 18446744073709551615, so to_chars cannot run out of
  // room.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace vdiskd::api
