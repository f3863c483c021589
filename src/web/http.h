#pragma once
// The small vocabulary of HTTP shared by the connection layer, the pipeline and the endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::web {

// The order is that of the route table's method enumeration.
enum class Method : std::uint8_t { Get, Put, Post, Delete, Options, Head, Trace, Connect, Patch };

std::string_view to_string(Method);  // "GET", ...
// Exact upper case on the wire; ignore_case for the form override.
std::optional<Method> parse_method(std::string_view text, bool ignore_case = false);
// PUT, POST, DELETE and PATCH carry a body.
bool carries_body(Method);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b);
// The first header of that name, compared without regard to letter case.
const Header* find_header(const Headers& headers, std::string_view name);

struct HttpStatus {
  std::uint16_t code = 200;
  // The registered reason phrase ("I'm a teapot" for 418); empty for an unknown code.
  std::string_view reason() const;
  // "404 Not Found"
  std::string text() const;
  friend bool operator==(HttpStatus, HttpStatus) = default;
};

}  // namespace vdiskd::web
