#include "log/filter.h"

namespace vdiskd::log {

int max_severity(config::LogLevel level) {
  using config::LogLevel;
  struct Row {
    LogLevel level;
    int max;
  };
  static constexpr Row rows[] = {
      {LogLevel::critical, static_cast<int>(Severity::warning)},
      {LogLevel::normal, static_cast<int>(Severity::info)},
      {LogLevel::debug, static_cast<int>(Severity::trace)},
      {LogLevel::off, 0},
  };
  for (const auto& row : rows)
    if (row.level == level) return row.max;
  return 0;
}

bool is_launch(Kind kind) { return kind == Kind::launch || kind == Kind::launch_indented; }

bool passes_filter(Severity severity, Kind kind, Origin origin, config::LogLevel configured) {
  if (configured == config::LogLevel::off) return false;
  const bool within_level = static_cast<int>(severity) <= max_severity(configured);
  if (!within_level && !is_launch(kind)) return false;
  return origin == Origin::service || configured == config::LogLevel::debug;
}

}  // namespace vdiskd::log
