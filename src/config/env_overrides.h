#pragma once
// Override variables: every VDISKD_<KEY> of the process environment applied to all environments.

#include <array>
#include <expected>

#include "config/config_error.h"
#include "config/settings.h"

namespace vdiskd::config {

using AllSettings = std::array<Settings, 3>;  // development, staging, production

// Reads the variables in the order the system lists them.
std::expected<void, ConfigError> apply_env_overrides(AllSettings& all);

}  // namespace vdiskd::config
