#pragma once
// The process environment as UTF-8 text: the settings, the environment selection and the colour
// variable read it through here on every host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::config {

// The prefix of every variable the service reads: VDISKD_ENV, VDISKD_CLI_COLORS, the overrides.
inline constexpr std::string_view variable_prefix = "VDISKD_";

struct EnvironmentVariable {
  std::string name;
  std::string value;
};

// Every variable, in the order the system lists them. Windows keeps the environment as UTF-16:
// a unit that is no valid UTF-16 becomes U+FFFD.
std::vector<EnvironmentVariable> environment_variables();

// One variable's value; nothing when it is absent or is not valid text.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace vdiskd::config
