#pragma once
// Whether the console gets colours, decided once when the logger is installed; the painting
// itself (paint, paint_wrapped, emoji) is declared with the logger.

#include <optional>
#include <string_view>

namespace vdiskd::log {

// The variable that turns colours off: the service's variable prefix and CLI_COLORS.
std::string_view color_variable();

// Colours stay on only on a terminal, and only unless the variable is exactly "0" or "off".
bool colors_wanted(bool stdout_is_terminal, std::optional<std::string_view> variable);

// Sets the switch that colors_on() reads (logger.h).
void set_colors(bool on);

// The decision for this process: its standard output and its environment.
bool decide_colors();

}  // namespace vdiskd::log
