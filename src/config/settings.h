#pragma once
// The settings of the active environment, as the configuration loader builds them.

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

namespace vdiskd::config {

// The file searched for from the working directory up, and the prefix of every override variable.
inline constexpr std::string_view config_file_name = "vdiskd.toml";
inline constexpr std::string_view env_prefix = "VDISKD_";

enum class Environment { development, staging, production };
enum class LogLevel { critical, normal, debug, off };

std::string_view to_string(Environment);  // "development", "staging", "production"
std::string_view to_string(LogLevel);     // "critical", "normal", "debug", "off"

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
};

struct Extra {
  std::string key;
  ExtraValue value;
};

struct Settings {
  Environment environment = Environment::production;
  std::string address = "0.0.0.0";
  std::uint16_t port = 8000;
  std::uint16_t workers = 0;
  std::optional<std::uint32_t> keep_alive = 5;  // seconds; absent: no keep-alive
  LogLevel log = LogLevel::critical;
  std::array<std::uint8_t, 32> secret_key{};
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

// Reads the configuration file and the environment and gives the active environment's settings.
std::expected<Settings, ConfigError> load_settings();

}  // namespace vdiskd::config
