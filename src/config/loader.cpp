#include "config/loader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "config/host.h"
#include "config/key_rules.h"
#include "config/override_value.h"
#include "config/toml.h"
#include "config/environment.h"
#include "text/utf8.h"
#include "text/host_path.h"

namespace vdiskd::config {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::unexpected<std::string> last_error() {
  return std::unexpected(std::generic_category().message(errno));
}

}  // namespace

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(host::open_for_reading(path));
  if (!file) return last_error();
  std::string text;
  char buffer[8192];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // A directory opens fine and only fails here, with EISDIR.
  if (std::ferror(file.get())) return last_error();
  return text;
}

std::optional<std::filesystem::path> find_config_file(std::string_view file_name) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec || dir.empty()) return std::nullopt;
  for (;;) {
    std::filesystem::path candidate = dir / file_name;
    if (std::filesystem::exists(candidate, ec)) return candidate;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

log::ColorSwitch color_switch() {
  const auto value = environment_variable(std::string(variable_prefix) + "CLI_COLORS");
  return value && (*value == "0" || *value == "off") ? log::ColorSwitch::off : log::ColorSwitch::on;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

namespace {

// Read by the environment selection, the colour switch and code generation, not settings.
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
  for (const config::EnvironmentVariable& variable : config::environment_variables()) {
    auto applied = apply_variable(all, variable.name, variable.value);
    if (!applied) return applied;
  }
  return {};
}

namespace {

std::expected<Environment, ConfigError> active_environment() {
  std::string name(env_prefix);
  name += "ENV";
  auto value = config::environment_variable(name);
  if (!value) return Environment::production;
  if (auto environment = environment_from_name(*value)) return *environment;
  return std::unexpected(BadEnv{*value});
}

struct ConfigSource {
  std::filesystem::path path;
  std::string text;
};

std::optional<ConfigSource> read_config_source(const ConfigSearch& search) {
  std::optional<std::filesystem::path> path;
  if (search.only_in) {
    std::error_code ec;
    if (std::filesystem::exists(*search.only_in / config_file_name, ec)) path = *search.only_in / config_file_name;
  } else {
    path = find_config_file(config_file_name);
  }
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

std::expected<Settings, ConfigError> load_settings(const ConfigSearch& search) {
  std::optional<ConfigSource> source = read_config_source(search);
  auto all = all_defaults(source ? &*source : nullptr);
  if (!all) return std::unexpected(std::move(all.error()));

  std::expected<TomlTable, ConfigError> root;
  if (source) {
    root = read_toml(source->text, text::path_text(source->path));
    if (!root) return std::unexpected(std::move(root.error()));
  }
  auto environment = active_environment();
  if (!environment) return std::unexpected(std::move(environment.error()));
  if (auto applied = apply_env_overrides(*all); !applied) return std::unexpected(applied.error());

  if (source) {
    if (auto applied = apply_file(*all, *root, text::path_text(source->path)); !applied)
      return std::unexpected(applied.error());
    // Overrides win over both the environment tables and `global`.
    if (auto applied = apply_env_overrides(*all); !applied) return std::unexpected(applied.error());
  }
  return std::move((*all)[static_cast<std::size_t>(*environment)]);
}

}  // namespace vdiskd::config
