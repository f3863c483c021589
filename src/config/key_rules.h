#pragma once
// The key rules: how one key with its value changes one environment's settings, the same for the
// file and the override variables. The `tls` rule reads and checks the files it names.

#include <expected>
#include <string_view>

#include "config/config_error.h"
#include "config/settings.h"
#include "config/toml.h"

namespace vdiskd::config {

// Known keys are checked and applied; any other key is kept among the extras.
std::expected<void, ConfigError> apply_key(Settings& settings, std::string_view key,
                                           const TomlValue& value);

}  // namespace vdiskd::config
