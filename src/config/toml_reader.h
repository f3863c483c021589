#pragma once
// Parses the configuration file's text into values the key rules can walk.

#include <expected>
#include <string>

#include "config/config_error.h"
#include "config/toml_value.h"

namespace vdiskd::config {

// The top-level entries in the order they stand in the file; a syntax error is ParseError.
std::expected<TomlTable, ConfigError> read_toml(const std::string& text, const std::string& path);

}  // namespace vdiskd::config
