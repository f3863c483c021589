#pragma once
// The `disk_roots` setting, an extra: the folders disks may be served from. Absent, nothing is
// confined. Otherwise an array of one or more absolute paths of existing folders, read at
// start-up; anything else is a configuration error (exit status 1).

#include <expected>

#include "config/config_error.h"
#include "config/settings.h"
#include "vdisk/disk_roots.h"

namespace vdiskd {

// The expected text of the setting's BadType.
inline constexpr std::string_view disk_roots_expected = "an array of absolute paths of existing folders";

// The roots, each refusal told to `warn`; or the BadType that names the setting.
std::expected<vdisk::DiskRoots, config::ConfigError> disk_roots_setting(const config::Settings& settings,
                                                                        vdisk::DiskRoots::Warn warn);

}  // namespace vdiskd
