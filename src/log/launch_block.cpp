#include "log/launch_block.h"

#include <charconv>

#include "log/logger.h"

namespace vdiskd::log {

namespace {

std::string number_text(std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string(buffer, end);
}

void launch_info(std::string_view text) {
  VDISKD_LOG(Severity::info, Kind::launch, Origin::service, text);
}

void setting(std::string_view name, std::string_view value) {
  VDISKD_LOG(Severity::info, Kind::launch_indented, Origin::service,
             std::string(name) + ": " + paint(value, Style::bold));
}

std::string keep_alive_text(const std::optional<std::uint32_t>& keep_alive) {
  return keep_alive ? number_text(*keep_alive) + "s" : std::string("disabled");
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  static constexpr Unit units[] = {{1u << 20, "MiB"}, {1u << 10, "KiB"}, {1, "B"}};
  for (const auto& [size, name] : units)
    if (bytes % size == 0) return number_text(bytes / size) + std::string(name);
  return number_text(bytes) + "B";
}

std::string limits_text(const config::Limits& limits) {
  std::string text = "forms = " + size_text(limits.forms);
  for (const auto& limit : limits.named) text += ", " + limit.name + "* = " + size_text(limit.bytes);
  return text;
}

void print_launch_block(const config::Settings& settings) {
  launch_info(emoji("🔧 ") + "Configured for " + std::string(config::to_string(settings.environment)) +
              ".");
  setting("address", settings.address);
  setting("port", number_text(settings.port));
  setting("log", config::to_string(settings.log));
  setting("workers", number_text(settings.workers));
  setting("secret key", settings.secret_key_provided ? "provided" : "generated");
  setting("limits", limits_text(settings.limits));
  setting("keep-alive", keep_alive_text(settings.keep_alive));
  setting("tls", settings.tls ? "enabled" : "disabled");

  if (settings.environment == config::Environment::production && !settings.secret_key_provided)
    VDISKD_LOG(Severity::warning, Kind::plain, Origin::service,
               "environment is 'production', but no `secret_key` is configured");

  for (const auto& extra : settings.extras) {
    const std::string_view value = extra.key == "auth_key" ? auth_key_mask : extra.value.toml_text;
    VDISKD_LOG(Severity::info, Kind::launch_indented, Origin::service,
               paint("[extra]", Style::yellow) + " " + extra.key + ": " + paint(value, Style::bold));
  }
}

void print_mounting(std::string_view base) {
  VDISKD_LOG(Severity::info, Kind::plain, Origin::service,
             emoji("🛰  ") + paint("Mounting", Style::magenta) + " " + paint(base, Style::blue) +
                 paint(":", Style::magenta));
}

void print_launch_line(bool tls, std::string_view address, std::uint16_t port) {
  const std::string url =
      std::string(tls ? "https://" : "http://") + std::string(address) + ":" + number_text(port);
  launch_info(emoji("🚀 ") + paint(std::string(product_word) + " has launched from " + url,
                                   Style::bold | Style::white));
}

void print_launch_failure(LaunchFailure failure) {
  struct Row {
    LaunchFailure failure;
    std::string_view text;
  };
  static constexpr Row rows[] = {
      {LaunchFailure::bind, " failed to bind network socket to given address/port."},
      {LaunchFailure::io, " failed to launch due to an I/O error."},
      {LaunchFailure::unknown, " failed to launch due to an unknown error."},
  };
  for (const auto& row : rows)
    if (row.failure == failure)
      VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
                 std::string(product_word) + std::string(row.text));
}

}  // namespace vdiskd::log
