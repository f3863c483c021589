#pragma once
// Whether the console gets colours, decided once when the logger is installed; the painting
// itself (paint, paint_wrapped, emoji) is declared with the logger.

#include "log/logger.h"

namespace vdiskd::log {

// Sets the switch that colors_on() reads (logger.h).
void set_colors(bool on);

}  // namespace vdiskd::log
