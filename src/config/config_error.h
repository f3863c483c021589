#pragma once
// The configuration error kinds, their debug forms and the lines printed for them.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vdiskd::config {

struct Io {
  std::string error;    // the I/O error's text
  std::string setting;  // "tls.certs" or "tls.key"
};
struct BadEnv {
  std::string value;
};
struct BadEntry {
  std::string table;
  std::string path;
};
struct BadType {
  std::string key;  // qualified key name (or a bare top-level name)
  std::string expected;
  std::string found;
  std::optional<std::string> path;
};
struct ParseError {
  std::string text;  // the file text
  std::string path;
  std::string description;
  std::optional<std::pair<std::size_t, std::size_t>> position;  // (line, column), counted from 0
};
struct BadEnvVal {
  std::string key;  // lower case, without the prefix
  std::string value;
  std::string error;
};
struct UnknownKey {
  std::string key;
};
struct Missing {
  std::string key;
};

using ConfigError = std::variant<Io, BadEnv, BadEntry, BadType, ParseError, BadEnvVal, UnknownKey, Missing>;

// For example: Missing("auth_key"), BadType("production.auth_key", "a string", "integer", None)
std::string debug_form(const ConfigError&);

// Prints the error and detail lines of a configuration error through the logger.
void print_config_error(const ConfigError&);

}  // namespace vdiskd::config
