#include "config/key_rules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/crypto.h"
#include "config/host.h"
#include "config/loader.h"
#include "text/host_path.h"

namespace vdiskd::config {

namespace {

// Whether the system resolver accepts a text as a host name or IP address.
bool resolves(std::string_view text) {
  std::string name(text);
  // An embedded NUL would make the resolver look at a shorter name than the one configured.
  if (name.find('\0') != std::string::npos) return false;
  return host::resolves(name);
}


// Relative paths are taken from the configuration file's folder (or the working directory).
std::filesystem::path from_base(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path.is_relative() ? base / path : path;
}

struct TlsFiles {
  std::filesystem::path certs;
  std::filesystem::path key;
  std::filesystem::path base_dir;          // relative paths are taken from here
  std::string qualified_name;              // "production.tls", for a malformed file
  std::optional<std::string> config_path;  // for BadType
};

// Reads and checks the certificate chain and private key named in a `tls` table.
std::expected<TlsConfig, ConfigError> load_tls_files(const TlsFiles& files) {
  auto certs = read_file_text(from_base(files.certs, files.base_dir));
  if (!certs) return std::unexpected(Io{certs.error(), "tls.certs"});
  auto key = read_file_text(from_base(files.key, files.base_dir));
  if (!key) return std::unexpected(Io{key.error(), "tls.key"});
  if (!crypto::is_certificate_chain(*certs))
    return std::unexpected(BadType{files.qualified_name, "a valid certificates file",
                                   "malformed PEM file", files.config_path});
  if (!crypto::is_private_key(*key))
    return std::unexpected(BadType{files.qualified_name, "a valid private key file",
                                   "malformed PEM file", files.config_path});
  return TlsConfig{std::move(*certs), std::move(*key)};
}

constexpr std::size_t encoded_size = 44;

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Exactly 44 characters of standard Base64 (with its one '=') that decode to 32 bytes.
std::optional<SecretKey> decode_secret_key(std::string_view text) {
  // 32 bytes take 43 digits and one '='; the decoder would also skip blanks and accept other
  // paddings, so the shape is checked first.
  if (text.size() != encoded_size || text.back() != '=') return std::nullopt;
  if (!std::all_of(text.begin(), text.end() - 1, is_base64_digit)) return std::nullopt;
  auto decoded = crypto::decode_base64(text);
  if (!decoded || decoded->size() != 33) return std::nullopt;
  SecretKey key{};
  std::copy_n(decoded->begin(), key.size(), key.begin());
  return key;
}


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
  auto loaded = load_tls_files(TlsFiles{text::host_path(*certs), text::host_path(*key), base, ctx.qualified, ctx.path});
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
    if (settings.config_path) ctx.path = text::path_text(*settings.config_path);
    return rule.apply(ctx, value);
  }
  store_extra(settings, key, value);
  return {};
}

}  // namespace vdiskd::config
