#include "web/answers.h"

#include <cstdint>

#include "log/logger.h"

namespace vdiskd::web {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::string hex(std::uint32_t value) {
  std::string out;
  do {
    out.insert(out.begin(), hex_digits[value & 0xF]);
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

// The code point of the UTF-8 sequence at `at` and its length; length 0 when ill-formed.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[at + i]); };
  std::uint8_t lead = b(0);
  std::size_t n = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {0, 0};
  std::uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

RouteOutcome json(std::expected<std::string, std::string> serialised) {
  if (!serialised) {
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "JSON failed to serialize: " + serialised.error());
    return RouteOutcome::failure(HttpStatus{500});
  }
  Response response;
  response.status = HttpStatus{200};
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = Response::sized(std::move(*serialised));
  return RouteOutcome::success(std::move(response));
}

Response not_found(std::string text) {
  Response response;
  response.status = HttpStatus{404};
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = Response::sized(std::move(text));
  return response;
}

void warn_unconvertible(std::string_view name, std::string_view error) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Failed to parse '" + std::string(name) + "': " + std::string(error));
}

void warn_missing_query(std::string_view name) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Missing required query parameter '" + std::string(name) + "'.");
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode(text, at);
    if (n == 0) {  // not text at all: show the byte itself
      out += "\\x";
      out += hex_digits[static_cast<std::uint8_t>(text[at]) >> 4];
      out += hex_digits[static_cast<std::uint8_t>(text[at]) & 0xF];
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

}  // namespace vdiskd::web
