#include <string>

#include "config/config_file.h"
#include "config/defaults.h"
#include "config/env_overrides.h"
#include "config/environment_names.h"
#include "config/key_rules.h"
#include "config/process_environment.h"
#include "config/settings.h"
#include "config/toml_reader.h"

namespace vdiskd::config {
namespace {

std::expected<Environment, ConfigError> active_environment() {
  std::string name(env_prefix);
  name += "ENV";
  auto value = environment_variable(name);
  if (!value) return Environment::production;
  if (auto environment = environment_from_name(*value)) return *environment;
  return std::unexpected(BadEnv{*value});
}

struct ConfigSource {
  std::filesystem::path path;
  std::string text;
};

std::optional<ConfigSource> read_config_source() {
  auto path = find_config_file(config_file_name);
  if (!path) return std::nullopt;
  auto text = read_utf8_file(*path);
  if (!text) return std::nullopt;
  return ConfigSource{std::move(*path), std::move(*text)};
}

std::expected<AllSettings, ConfigError> all_defaults(const ConfigSource* source) {
  AllSettings all;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto settings = default_settings(all_environments[i]);
    if (!settings) return std::unexpected(std::move(settings.error()));
    all[i] = std::move(*settings);
    if (source) {
      all[i].config_path = source->path;
      all[i].root_dir = source->path.parent_path();
    }
  }
  return all;
}

std::expected<void, ConfigError> apply_table(Settings& settings, const TomlTable& table) {
  for (const auto& entry : table) {
    auto applied = apply_key(settings, entry.key, entry.value);
    if (!applied) return applied;
  }
  return {};
}

// Environment tables first, then `global` over every environment.
std::expected<void, ConfigError> apply_file(AllSettings& all, const TomlTable& root,
                                            const std::string& path) {
  const TomlTable* global = nullptr;
  for (const auto& entry : root) {
    const auto* table = std::get_if<TomlTable>(&entry.value.data);
    if (!table)
      return std::unexpected(
          BadType{entry.key, "a table", std::string(type_name(entry.value)), path});
    if (entry.key == "global") {
      global = table;
      continue;
    }
    auto environment = environment_from_name(entry.key);
    if (!environment) return std::unexpected(BadEntry{entry.key, path});
    auto applied = apply_table(all[static_cast<std::size_t>(*environment)], *table);
    if (!applied) return applied;
  }
  if (global)
    for (Settings& settings : all) {
      auto applied = apply_table(settings, *global);
      if (!applied) return applied;
    }
  return {};
}

}  // namespace

std::expected<Settings, ConfigError> load_settings() {
  std::optional<ConfigSource> source = read_config_source();
  auto all = all_defaults(source ? &*source : nullptr);
  if (!all) return std::unexpected(std::move(all.error()));

  std::expected<TomlTable, ConfigError> root;
  if (source) {
    root = read_toml(source->text, source->path.string());
    if (!root) return std::unexpected(std::move(root.error()));
  }
  auto environment = active_environment();
  if (!environment) return std::unexpected(std::move(environment.error()));
  if (auto applied = apply_env_overrides(*all); !applied) return std::unexpected(applied.error());

  if (source) {
    if (auto applied = apply_file(*all, *root, source->path.string()); !applied)
      return std::unexpected(applied.error());
    // Overrides win over both the environment tables and `global`.
    if (auto applied = apply_env_overrides(*all); !applied) return std::unexpected(applied.error());
  }
  return std::move((*all)[static_cast<std::size_t>(*environment)]);
}

}  // namespace vdiskd::config
