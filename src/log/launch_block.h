#pragma once
// The console lines of start-up beside the settings: the mount line, the launch line, the line
// naming why listening could not start, and the fatal stop.

#include <cstdint>
#include <string>
#include <string_view>

namespace vdiskd::log {

// The word naming the server software; the same as web::product_word, kept here so that the
// logger does not depend on the web layer.
inline constexpr std::string_view product_word = "vdiskd";

inline constexpr int fatal_exit_status = 101;

enum class LaunchFailure { bind, io, unknown };

// The mount line for a base ("/"); the routes follow as indented lines.
void print_mounting(std::string_view base);
void print_launch_line(bool tls, std::string_view address, std::uint16_t port);
void print_launch_failure(LaunchFailure failure);

// Writes "vdiskd: fatal: <message>" to standard error and to every log sink, runs the hook of
// on_fatal_stop and ends the process.
[[noreturn]] void fatal_stop(std::string_view message);

// Runs before a fatal stop ends the process, with its exit status: a service reports that it
// stopped, and why, while it still can.
void on_fatal_stop(void (*hook)(int exit_status));

// The error line naming why listening could not start, then the fatal stop with the error's text.
[[noreturn]] void launch_failed(LaunchFailure failure, std::string_view text);

}  // namespace vdiskd::log
