#include "config/environment_names.h"

#include <utility>

namespace vdiskd::config {
namespace {

constexpr std::array<std::pair<std::string_view, Environment>, 7> accepted_names = {{
    {"dev", Environment::development},
    {"devel", Environment::development},
    {"development", Environment::development},
    {"stage", Environment::staging},
    {"staging", Environment::staging},
    {"prod", Environment::production},
    {"production", Environment::production},
}};

constexpr std::array<std::string_view, 3> environment_texts = {"development", "staging",
                                                               "production"};
constexpr std::array<std::string_view, 4> level_texts = {"critical", "normal", "debug", "off"};

}  // namespace

std::string_view to_string(Environment environment) {
  return environment_texts[static_cast<std::size_t>(environment)];
}

std::string_view to_string(LogLevel level) { return level_texts[static_cast<std::size_t>(level)]; }

std::optional<Environment> environment_from_name(std::string_view name) {
  for (const auto& [text, environment] : accepted_names)
    if (text == name) return environment;
  return std::nullopt;
}

std::string qualified_key(Environment environment, std::string_view key) {
  std::string name(to_string(environment));
  name += '.';
  name += key;
  return name;
}

}  // namespace vdiskd::config
