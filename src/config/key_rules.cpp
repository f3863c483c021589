#include "config/key_rules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <utility>

#include "config/address_check.h"
#include "config/environment_names.h"
#include "config/secret_key.h"
#include "config/tls_files.h"

namespace vdiskd::config {
namespace {

using Result = std::expected<void, ConfigError>;

struct RuleContext {
  Settings& settings;
  std::string qualified;  // "production.port"
  std::optional<std::string> path;

  Result bad_type(std::string_view expected, std::string_view found) const {
    return std::unexpected(
        BadType{qualified, std::string(expected), std::string(found), path});
  }
  Result bad_type(std::string_view expected, const TomlValue& found) const {
    return bad_type(expected, type_name(found));
  }
};

std::optional<std::uint64_t> unsigned_up_to(const TomlValue& value, std::uint64_t max) {
  const auto* i = std::get_if<std::int64_t>(&value.data);
  if (!i || *i < 0 || static_cast<std::uint64_t>(*i) > max) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

const std::string* text_of(const TomlValue& value) { return std::get_if<std::string>(&value.data); }

Result apply_address(RuleContext& ctx, const TomlValue& value) {
  const std::string* text = text_of(value);
  if (!text) return ctx.bad_type("a string", value);
  if (!resolves(*text)) return ctx.bad_type("a valid hostname or IP", "string");
  ctx.settings.address = *text;
  return {};
}

constexpr std::string_view u16_expected = "a 16-bit unsigned integer";

Result apply_port(RuleContext& ctx, const TomlValue& value) {
  auto n = unsigned_up_to(value, std::numeric_limits<std::uint16_t>::max());
  if (!n) return ctx.bad_type(u16_expected, value);
  ctx.settings.port = static_cast<std::uint16_t>(*n);
  return {};
}

Result apply_workers(RuleContext& ctx, const TomlValue& value) {
  auto n = unsigned_up_to(value, std::numeric_limits<std::uint16_t>::max());
  if (!n) return ctx.bad_type(u16_expected, value);
  ctx.settings.workers = static_cast<std::uint16_t>(*n);
  return {};
}

Result apply_keep_alive(RuleContext& ctx, const TomlValue& value) {
  auto n = unsigned_up_to(value, std::numeric_limits<std::uint32_t>::max());
  if (!n) return ctx.bad_type("a 32-bit unsigned integer", value);
  ctx.settings.keep_alive = *n == 0 ? std::nullopt : std::optional(static_cast<std::uint32_t>(*n));
  return {};
}

constexpr std::array<std::pair<std::string_view, LogLevel>, 4> log_levels = {{
    {"critical", LogLevel::critical},
    {"normal", LogLevel::normal},
    {"debug", LogLevel::debug},
    {"off", LogLevel::off},
}};

Result apply_log(RuleContext& ctx, const TomlValue& value) {
  if (const std::string* text = text_of(value))
    for (const auto& [name, level] : log_levels)
      if (name == *text) {
        ctx.settings.log = level;
        return {};
      }
  return ctx.bad_type("a log level (off, debug, normal, critical)", value);
}

Result apply_secret_key(RuleContext& ctx, const TomlValue& value) {
  constexpr std::string_view expected = "a 256-bit base64 encoded string";
  const std::string* text = text_of(value);
  if (!text) return ctx.bad_type(expected, value);
  auto key = decode_secret_key(*text);
  if (!key) return ctx.bad_type(expected, "string");
  ctx.settings.secret_key = *key;
  ctx.settings.secret_key_provided = true;
  return {};
}

Result apply_tls(RuleContext& ctx, const TomlValue& value) {
  const auto* table = std::get_if<TomlTable>(&value.data);
  if (!table) return ctx.bad_type("a table", value);
  const std::string* certs = nullptr;
  const std::string* key = nullptr;
  for (const auto& entry : *table) {
    const std::string** slot = entry.key == "certs" ? &certs : entry.key == "key" ? &key : nullptr;
    if (!slot) return std::unexpected(UnknownKey{ctx.qualified + "." + entry.key});
    *slot = text_of(entry.value);
    if (!*slot)
      return std::unexpected(BadType{ctx.qualified + "." + entry.key, "a string",
                                     std::string(type_name(entry.value)), ctx.path});
  }
  if (!certs || !key)
    return ctx.bad_type("a table with `certs` and `key` entries", "a table with missing entries");
  std::filesystem::path base;
  if (ctx.settings.root_dir) {
    base = *ctx.settings.root_dir;
  } else {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
  }
  auto loaded = load_tls_files(TlsFiles{*certs, *key, base, ctx.qualified, ctx.path});
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ctx.settings.tls = std::move(*loaded);
  return {};
}

Result apply_limits(RuleContext& ctx, const TomlValue& value) {
  const auto* table = std::get_if<TomlTable>(&value.data);
  if (!table) return ctx.bad_type("a table", value);
  Limits limits;
  for (const auto& entry : *table) {
    auto bytes = unsigned_up_to(entry.value, std::numeric_limits<std::uint64_t>::max());
    if (!bytes)
      return std::unexpected(BadType{qualified_key(ctx.settings.environment, "limits." + entry.key),
                                     "an unsigned integer", std::string(type_name(entry.value)),
                                     ctx.path});
    if (entry.key == "forms") {
      limits.forms = *bytes;
      continue;
    }
    auto it = std::find_if(limits.named.begin(), limits.named.end(),
                           [&](const NamedLimit& l) { return l.name == entry.key; });
    if (it != limits.named.end())
      it->bytes = *bytes;
    else
      limits.named.push_back({entry.key, *bytes});
  }
  ctx.settings.limits = std::move(limits);
  return {};
}

struct KeyRule {
  std::string_view key;
  Result (*apply)(RuleContext&, const TomlValue&);
};

constexpr std::array<KeyRule, 8> key_rules = {{
    {"address", apply_address},
    {"port", apply_port},
    {"workers", apply_workers},
    {"keep_alive", apply_keep_alive},
    {"log", apply_log},
    {"secret_key", apply_secret_key},
    {"tls", apply_tls},
    {"limits", apply_limits},
}};

void store_extra(Settings& settings, std::string_view key, const TomlValue& value) {
  for (auto& extra : settings.extras)
    if (extra.key == key) {
      extra.value = to_extra(value);
      return;
    }
  settings.extras.push_back({std::string(key), to_extra(value)});
}

}  // namespace

std::expected<void, ConfigError> apply_key(Settings& settings, std::string_view key,
                                           const TomlValue& value) {
  for (const auto& rule : key_rules) {
    if (rule.key != key) continue;
    RuleContext ctx{settings, qualified_key(settings.environment, key), std::nullopt};
    if (settings.config_path) ctx.path = settings.config_path->string();
    return rule.apply(ctx, value);
  }
  store_extra(settings, key, value);
  return {};
}

}  // namespace vdiskd::config
