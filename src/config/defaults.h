#pragma once
// The built-in settings of each environment, before the file and the overrides.

#include <expected>

#include "config/config_error.h"
#include "config/settings.h"

namespace vdiskd::config {

// Twice the processor count, kept in 16 bits like the setting it fills.
std::uint16_t default_workers();

// Fails only when no random secret key can be drawn.
std::expected<Settings, ConfigError> default_settings(Environment environment);

}  // namespace vdiskd::config
