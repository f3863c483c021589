#pragma once
// The settings of an environment: the record, the names that select an environment, the built-in
// defaults of each, and the launch block that shows them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.h"
#include "log/logger.h"
#include "config/environment.h"

namespace vdiskd::config {

// The file searched for from the working directory up, and the prefix of every override variable.
inline constexpr std::string_view config_file_name = "vdiskd.toml";
inline constexpr std::string_view env_prefix = config::variable_prefix;

enum class Environment { development, staging, production };
// The `log` setting is the logger's own level.
using log::LogLevel;

std::string_view to_string(Environment);  // "development", "staging", "production"
std::string_view to_string(LogLevel);     // "critical", "normal", "debug", "off"

inline constexpr std::array<Environment, 3> all_environments = {
    Environment::development, Environment::staging, Environment::production};

// Exact match: "Dev" selects nothing.
std::optional<Environment> environment_from_name(std::string_view name);

// "production.port"
std::string qualified_key(Environment environment, std::string_view key);

// The certificate chain and private key, loaded and checked at start-up; held as PEM text
// so the TLS layer can build its context from them without reading the files again.
struct TlsConfig {
  std::string certs_pem;
  std::string key_pem;
};

struct NamedLimit {
  std::string name;
  std::uint64_t bytes = 0;
};

struct Limits {
  std::uint64_t forms = 32768;
  std::vector<NamedLimit> named;  // in the order they were configured
  std::optional<std::uint64_t> find(std::string_view name) const;
};

// A key that is not one of the built-in settings, kept with its TOML value as written.
struct ExtraValue {
  std::string type_name;                    // "string", "integer", "float", "boolean", "datetime", "array", "table"
  std::string toml_text;                    // the value in TOML notation, for the launch block
  std::optional<std::string> string_value;  // the text itself when the value is a string
  std::optional<std::vector<std::string>> string_list;  // the texts when it is an array of strings only
};

struct Extra {
  std::string key;
  ExtraValue value;
};

using SecretKey = std::array<std::uint8_t, 32>;

struct Settings {
  Environment environment = Environment::production;
  std::string address = "0.0.0.0";
  std::uint16_t port = 8000;
  std::uint16_t workers = 0;
  std::optional<std::uint32_t> keep_alive = 5;  // seconds; absent: no keep-alive
  LogLevel log = LogLevel::critical;
  SecretKey secret_key{};
  bool secret_key_provided = false;
  std::optional<TlsConfig> tls;
  Limits limits;
  std::vector<Extra> extras;  // insertion order; a later value replaces an earlier one in place
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> root_dir;

  const ExtraValue* find_extra(std::string_view key) const;
  // The text of an extra key: Missing when absent, BadType when it is not a TOML string.
  std::expected<std::string, ConfigError> get_string(std::string_view key) const;
};

// Twice the processor count, kept in 16 bits like the setting it fills.
std::uint16_t default_workers();

// The built-in settings of an environment, before the file and the overrides, with a secret key
// drawn at random; fails only when no random key can be drawn.
std::expected<Settings, ConfigError> default_settings(Environment environment);

// Shown in place of the value of `auth_key`, which never reaches the console.
inline constexpr std::string_view auth_key_mask = "[redacted]";

// 1048576 -> "1MiB", 32768 -> "32KiB", 1000 -> "1000B".
std::string size_text(std::uint64_t bytes);
// "forms = 32KiB, json* = 1MiB"
std::string limits_text(const Limits& limits);

// "Configured for ...", one line per setting, the production secret_key warning and one
// "[extra]" line per extra key.
void print_launch_block(const Settings& settings);

}  // namespace vdiskd::config
