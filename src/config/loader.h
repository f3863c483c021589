#pragma once
// Loading the settings: the configuration file found and read, its tables walked, and the
// override variables of the process environment applied over them.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.h"
#include "config/settings.h"

namespace vdiskd::config {

// Where the configuration file is looked for: the nearest one from the working directory up
// (a console start), or only the one in a given folder (a service reads the file beside its
// executable and no other: a parent folder on a data volume may be anyone's to write).
struct ConfigSearch {
  std::optional<std::filesystem::path> only_in;
};

// Reads the configuration file and the environment and gives the active environment's settings.
std::expected<Settings, ConfigError> load_settings(const ConfigSearch& search = {});

// The log's colour switch, VDISKD_CLI_COLORS: exactly "0" or "off" turns colours off; any other
// word ("OFF", "false") or none leaves them to the terminal. Read on its own, not as a setting,
// so that the error of a configuration that does not load is printed by its word too.
log::ColorSwitch color_switch();

using AllSettings = std::array<Settings, 3>;  // development, staging, production

// Every VDISKD_<KEY> of the process environment applied to all environments, the variables read
// in the order the system lists them.
std::expected<void, ConfigError> apply_env_overrides(AllSettings& all);

// The nearest file of that name from the working directory up to the root.
std::optional<std::filesystem::path> find_config_file(std::string_view file_name);

// The whole file, or nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The whole content of a file, or the system's text for why it could not be read.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

}  // namespace vdiskd::config
