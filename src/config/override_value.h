#pragma once
// The value syntax of override variables: a small language of its own, closer to what a
// shell user types than to TOML (no escapes, unquoted text is a string).

#include <expected>
#include <string>
#include <string_view>

#include "config/toml.h"

namespace vdiskd::config {

// The error is a short description of what stopped the parser, with the position.
std::expected<TomlValue, std::string> parse_override_value(std::string_view text);

}  // namespace vdiskd::config
