#pragma once
// TOML as the key rules see it: a value whether it came from the file or from an override
// variable, so both sources go through the same rules; its TOML notation; and the file's text
// read into such values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_error.h"
#include "config/settings.h"

namespace vdiskd::config {

struct TomlValue;
struct TomlEntry;

// Dates and times are only stored and shown, never interpreted, so their text is enough.
struct TomlDatetime {
  std::string text;
  bool operator==(const TomlDatetime&) const = default;
};

using TomlArray = std::vector<TomlValue>;
using TomlTable = std::vector<TomlEntry>;  // in the order the entries were written

struct TomlValue {
  std::variant<std::string, std::int64_t, double, bool, TomlDatetime, TomlArray, TomlTable> data;

  bool operator==(const TomlValue&) const = default;
};

struct TomlEntry {
  std::string key;
  TomlValue value;
  bool operator==(const TomlEntry&) const = default;
};

// "string", "integer", "float", "boolean", "datetime", "array" or "table".
std::string_view type_name(const TomlValue& value);

// The value in TOML notation: strings quoted, arrays as [1, 2], tables as { a = 1, b = 2 }.
std::string toml_text(const TomlValue& value);

ExtraValue to_extra(const TomlValue& value);

// The top-level entries in the order they stand in the file; a syntax error is ParseError.
std::expected<TomlTable, ConfigError> read_toml(const std::string& text, const std::string& path);

}  // namespace vdiskd::config
