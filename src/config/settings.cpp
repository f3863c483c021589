#include "config/settings.h"
#include "config/crypto.h"
#include "config/host.h"
#include "text/host_path.h"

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

struct EnvironmentDefaults {
  std::string_view address;
  LogLevel log;
};

constexpr EnvironmentDefaults per_environment[] = {
    {"localhost", LogLevel::normal},  // development
    {"0.0.0.0", LogLevel::normal},    // staging
    {"0.0.0.0", LogLevel::critical},  // production
};

// From the system's random generator; nullopt when it fails.
std::optional<SecretKey> generate_secret_key() {
  SecretKey key{};
  if (!crypto::random_bytes(key)) return std::nullopt;
  return key;
}

void launch_info(std::string_view text) {
  VDISKD_LOG(log::Severity::info, log::Kind::launch, log::Origin::service, text);
}

void setting(std::string_view name, std::string_view value) {
  VDISKD_LOG(log::Severity::info, log::Kind::launch_indented, log::Origin::service,
             std::string(name) + ": " + log::paint(value, log::Style::bold));
}

std::string keep_alive_text(const std::optional<std::uint32_t>& keep_alive) {
  return keep_alive ? std::to_string(*keep_alive) + "s" : std::string("disabled");
}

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
    if (config_path) path = text::path_text(*config_path);
    return std::unexpected(
        BadType{qualified_key(environment, key), "a string", value->type_name, std::move(path)});
  }
  return *value->string_value;
}

std::uint16_t default_workers() {
  // An unknown count reads as 0, which would leave no thread to serve.
  unsigned processors = host::processor_count();
  if (processors == 0) processors = 1;
  return static_cast<std::uint16_t>(2u * processors);
}

std::expected<Settings, ConfigError> default_settings(Environment environment) {
  const auto& row = per_environment[static_cast<std::size_t>(environment)];
  auto key = generate_secret_key();
  if (!key) return std::unexpected(Io{"the random generator failed", "secret_key"});
  Settings settings;
  settings.environment = environment;
  settings.address = std::string(row.address);
  settings.port = 8000;
  settings.workers = default_workers();
  settings.keep_alive = 5;
  settings.log = row.log;
  settings.secret_key = *key;
  settings.secret_key_provided = false;
  return settings;
}

std::string size_text(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  static constexpr Unit units[] = {{1u << 20, "MiB"}, {1u << 10, "KiB"}, {1, "B"}};
  for (const auto& [size, name] : units)
    if (bytes % size == 0) return std::to_string(bytes / size) + std::string(name);
  return std::to_string(bytes) + "B";
}

std::string limits_text(const Limits& limits) {
  std::string text = "forms = " + size_text(limits.forms);
  for (const auto& limit : limits.named) text += ", " + limit.name + "* = " + size_text(limit.bytes);
  return text;
}

void print_launch_block(const Settings& settings) {
  launch_info(log::emoji("🔧 ") + "Configured for " + std::string(to_string(settings.environment)) + ".");
  setting("address", settings.address);
  setting("port", std::to_string(settings.port));
  setting("log", to_string(settings.log));
  setting("workers", std::to_string(settings.workers));
  setting("secret key", settings.secret_key_provided ? "provided" : "generated");
  setting("limits", limits_text(settings.limits));
  setting("keep-alive", keep_alive_text(settings.keep_alive));
  setting("tls", settings.tls ? "enabled" : "disabled");

  if (settings.environment == Environment::production && !settings.secret_key_provided)
    VDISKD_LOG(log::Severity::warning, log::Kind::plain, log::Origin::service,
               "environment is 'production', but no `secret_key` is configured");

  for (const auto& extra : settings.extras) {
    const std::string_view value = extra.key == "auth_key" ? auth_key_mask : extra.value.toml_text;
    VDISKD_LOG(log::Severity::info, log::Kind::launch_indented, log::Origin::service,
               log::paint("[extra]", log::Style::yellow) + " " + extra.key + ": " +
                   log::paint(value, log::Style::bold));
  }
}

}  // namespace vdiskd::config
