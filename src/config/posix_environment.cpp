// The process environment of a POSIX host: environ, in the bytes the variables hold.

#include <unistd.h>  // environ

#include <cstdlib>

#include "config/environment.h"
#include "text/utf8.h"

namespace vdiskd::config {

std::vector<EnvironmentVariable> environment_variables() {
  std::vector<EnvironmentVariable> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable(*entry);
    if (variable.find('=') == std::string_view::npos) continue;
    out.push_back(name_and_value(variable));
  }
  return out;
}

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace vdiskd::config
