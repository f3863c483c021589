#pragma once
// The names that select an environment, and how keys are qualified by it in messages.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace vdiskd::config {

inline constexpr std::array<Environment, 3> all_environments = {
    Environment::development, Environment::staging, Environment::production};

// Exact match: "Dev" selects nothing.
std::optional<Environment> environment_from_name(std::string_view name);

// "production.port"
std::string qualified_key(Environment environment, std::string_view key);

}  // namespace vdiskd::config
