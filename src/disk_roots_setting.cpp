#include "disk_roots_setting.h"

#include <optional>
#include <string>
#include <utility>

#include "text/host_path.h"

namespace vdiskd {

std::expected<vdisk::DiskRoots, config::ConfigError> disk_roots_setting(const config::Settings& settings,
                                                                        vdisk::DiskRoots::Warn warn) {
  const config::ExtraValue* value = settings.find_extra("disk_roots");
  if (!value) return vdisk::DiskRoots();
  auto bad = [&](std::string found) {
    std::optional<std::string> path;
    if (settings.config_path) path = text::path_text(*settings.config_path);
    return std::unexpected(config::BadType{config::qualified_key(settings.environment, "disk_roots"),
                                           std::string(disk_roots_expected), std::move(found), std::move(path)});
  };
  if (!value->string_list) return bad(value->type_name == "array" ? "an array of other values" : value->type_name);
  auto roots = vdisk::DiskRoots::make(*value->string_list, std::move(warn));
  if (!roots) return bad(roots.error());
  return std::move(*roots);
}

}  // namespace vdiskd
