#pragma once
// The console lines of start-up: the configuration summary, the mount line, the launch line
// and the line naming why listening could not start.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace vdiskd::log {

// The word naming the server software; the same as web::product_word, kept here so that the
// logger does not depend on the web layer.
inline constexpr std::string_view product_word = "vdiskd";

// Shown in place of the value of `auth_key`, which never reaches the console.
inline constexpr std::string_view auth_key_mask = "[redacted]";

enum class LaunchFailure { bind, io, unknown };

// 1048576 -> "1MiB", 32768 -> "32KiB", 1000 -> "1000B".
std::string size_text(std::uint64_t bytes);
// "forms = 32KiB, json* = 1MiB"
std::string limits_text(const config::Limits& limits);

// "Configured for ...", one line per setting, the production secret_key warning and one
// "[extra]" line per extra key.
void print_launch_block(const config::Settings& settings);
// The mount line for a base ("/"); the routes follow as indented lines.
void print_mounting(std::string_view base);
void print_launch_line(bool tls, std::string_view address, std::uint16_t port);
void print_launch_failure(LaunchFailure failure);

}  // namespace vdiskd::log
