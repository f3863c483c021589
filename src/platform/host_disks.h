#pragma once
// The disk backends of this host, chosen once at start-up by the `disk_backend` setting:
// "virtdisk" (Windows' own, the default there) or "portable" (the image readers of our own, the
// only one elsewhere). Each lives for the process.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vdisk/disk.h"
#include "vdisk/disk_roots.h"

namespace vdiskd::platform {

// The default backend of this host, and its name.
const vdisk::DiskBackend& host_disks();
std::string_view host_disks_name();

// The backend a `disk_backend` value names, the default when there is none; nothing for a name
// this host has no backend of.
const vdisk::DiskBackend* disks_named(std::optional<std::string_view> name);

// The same backend confined to `roots` (vdisk/disk_roots.h): the path step refuses a disk
// outside them, and the portable readers a parent outside them. Without roots, the backend of
// disks_named itself.
std::shared_ptr<const vdisk::DiskBackend> confined_disks(std::optional<std::string_view> name,
                                                         const vdisk::DiskRoots& roots);

// Why the backend cannot open any disk on this host (virtdisk.dll missing from the system
// folder), for a line at start-up; nothing when it can.
std::optional<std::string> unavailable(const vdisk::DiskBackend& disks);

// The names this host accepts, for the message that refuses another: "\"virtdisk\" or
// \"portable\"".
std::string disk_backend_names();

}  // namespace vdiskd::platform
