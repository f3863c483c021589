#pragma once
// How one key with its value changes one environment's settings.

#include <expected>
#include <string_view>

#include "config/config_error.h"
#include "config/settings.h"
#include "config/toml_value.h"

namespace vdiskd::config {

// Known keys are checked and applied; any other key is kept among the extras.
std::expected<void, ConfigError> apply_key(Settings& settings, std::string_view key,
                                           const TomlValue& value);

}  // namespace vdiskd::config
