#include "config/environment.h"

namespace vdiskd::config {

EnvironmentVariable name_and_value(std::string_view entry) {
  std::size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return {std::string(entry), {}};
  return {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

}  // namespace vdiskd::config
