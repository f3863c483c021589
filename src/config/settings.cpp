#include "config/settings.h"

#include "config/environment_names.h"

namespace vdiskd::config {

std::optional<std::uint64_t> Limits::find(std::string_view name) const {
  if (name == "forms") return forms;
  for (const auto& limit : named)
    if (limit.name == name) return limit.bytes;
  return std::nullopt;
}

const ExtraValue* Settings::find_extra(std::string_view key) const {
  for (const auto& extra : extras)
    if (extra.key == key) return &extra.value;
  return nullptr;
}

std::expected<std::string, ConfigError> Settings::get_string(std::string_view key) const {
  const ExtraValue* value = find_extra(key);
  if (!value) return std::unexpected(Missing{std::string(key)});
  if (!value->string_value) {
    std::optional<std::string> path;
    if (config_path) path = config_path->string();
    return std::unexpected(
        BadType{qualified_key(environment, key), "a string", value->type_name, std::move(path)});
  }
  return *value->string_value;
}

}  // namespace vdiskd::config
