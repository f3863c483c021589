#include "log/color_switch.h"

#include <atomic>
#include <string>

#include "config/process_environment.h"
#include "config/settings.h"
#include "log/logger.h"
#include "log/terminal.h"

namespace vdiskd::log {

namespace {
// Off until a logger decides: nothing is printed before then, and text painted for anything
// else than the console (tests, pages) stays plain.
std::atomic<bool> colors{false};
}  // namespace

bool colors_on() { return colors.load(std::memory_order_relaxed); }
void set_colors(bool on) { colors.store(on, std::memory_order_relaxed); }

std::string_view color_variable() {
  static const std::string name = std::string(config::env_prefix) + "CLI_COLORS";
  return name;
}

bool colors_wanted(bool stdout_is_terminal, std::optional<std::string_view> variable) {
  if (!stdout_is_terminal) return false;
  // Exact words only: "OFF", "false" and the like leave colours on.
  return !(variable && (*variable == "0" || *variable == "off"));
}

bool decide_colors() {
  const auto value = config::environment_variable(color_variable());
  std::optional<std::string_view> variable;
  if (value) variable = *value;
  return colors_wanted(stdout_takes_colors(), variable);
}

}  // namespace vdiskd::log
