#include "check_disk.h"

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "config/loader.h"
#include "config/config_error.h"
#include "config/settings.h"
#include "disk_roots_setting.h"
#include "log/logger.h"
#include "platform/host_disks.h"
#include "vdisk/disk_check.h"

namespace vdiskd {

int check_disk(std::string_view path) {
  auto settings = config::load_settings();
  if (!settings) {
    log::init_logger(config::LogLevel::debug, config::color_switch());
    config::print_config_error(settings.error());
    return 1;
  }
  std::optional<std::string> name;
  if (auto value = settings->get_string("disk_backend")) {
    name = std::move(*value);
  } else if (!std::holds_alternative<config::Missing>(value.error())) {
    std::fprintf(stderr, "disk_backend: %s\n", config::debug_form(value.error()).c_str());
    return 1;
  }
  // The check opens the disk as a request would: a path outside the roots is refused, and says so.
  auto roots = disk_roots_setting(*settings, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!roots) {
    log::init_logger(config::LogLevel::debug, config::color_switch());
    config::print_config_error(roots.error());
    return 1;
  }
  const auto disks = platform::confined_disks(name, *roots);
  if (!disks) {
    std::fprintf(stderr, "disk_backend must be %s, not \"%s\"\n", platform::disk_backend_names().c_str(), name->c_str());
    return 1;
  }
  const std::string backend = name.value_or(std::string(platform::host_disks_name()));
  std::string out = "Checking " + std::string(path) + " with the " + backend + " disk backend\n";
  const vdisk::DiskCheckReport report = vdisk::check_disk_steps(*disks, path, backend == "virtdisk");
  out += report.lines;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report.passed ? 0 : 1;
}

}  // namespace vdiskd
