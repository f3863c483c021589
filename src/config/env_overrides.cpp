#include "config/env_overrides.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "config/key_rules.h"
#include "config/override_value.h"
#include "config/process_environment.h"

namespace vdiskd::config {
namespace {

// Read by the environment selection, the logger and code generation, not settings.
constexpr std::array<std::string_view, 3> reserved_names = {"ENV", "CLI_COLORS", "CODEGEN_DEBUG"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<void, ConfigError> apply_variable(AllSettings& all, std::string_view name,
                                                std::string_view value) {
  if (name.size() < env_prefix.size() ||
      !equals_ignoring_case(name.substr(0, env_prefix.size()), env_prefix))
    return {};
  std::string_view rest = name.substr(env_prefix.size());
  // A bare prefix names no key at all.
  if (rest.empty()) return {};
  for (auto reserved : reserved_names)
    if (equals_ignoring_case(rest, reserved)) return {};
  std::string key = lower(rest);
  auto parsed = parse_override_value(value);
  if (!parsed)
    return std::unexpected(BadEnvVal{key, std::string(value), std::move(parsed.error())});
  for (Settings& settings : all) {
    auto applied = apply_key(settings, key, *parsed);
    if (applied) continue;
    if (auto* bad = std::get_if<BadType>(&applied.error()))
      return std::unexpected(BadEnvVal{
          key, std::string(value), "expected " + bad->expected + ", but found " + bad->found});
    return applied;
  }
  return {};
}

}  // namespace

std::expected<void, ConfigError> apply_env_overrides(AllSettings& all) {
  for (const EnvironmentVariable& variable : environment_variables()) {
    auto applied = apply_variable(all, variable.name, variable.value);
    if (!applied) return applied;
  }
  return {};
}

}  // namespace vdiskd::config
