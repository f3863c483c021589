#pragma once
// The process environment as UTF-8 text: the settings, the environment selection and the colour
// variable read it through here on every host (posix_environment.cpp, windows_environment.cpp).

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

// "NAME=value" split at the first "=" after the first character (Windows lists the per-drive
// folders as "=C:=C:\dir": a name may begin with "=").
EnvironmentVariable name_and_value(std::string_view entry);

}  // namespace vdiskd::config
