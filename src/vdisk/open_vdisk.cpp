#include "vdisk/open_vdisk.h"

#include "platform/error_codes.h"

namespace vdiskd::vdisk {

namespace {

constexpr std::uint32_t no_such_disk[] = {platform::ERROR_FILE_NOT_FOUND, platform::ERROR_PATH_NOT_FOUND};

}  // namespace

std::expected<VirtualDisk, OpenFailure> open_vdisk(platform::VirtDiskApi& api, std::string_view path,
                                                   bool read_only) {
  auto not_found = [&] { return std::unexpected(OpenFailure{NotFoundText{"Bad vdisk path: " + std::string(path)}}); };
  // The platform reads a path up to its first NUL, so this one would open a shorter path than
  // it names; no file has a NUL in its name.
  if (path.find('\0') != std::string_view::npos) return not_found();
  auto disk = VirtualDisk::open(api, path, read_only);
  if (disk) return std::move(*disk);
  for (std::uint32_t code : no_such_disk)
    if (disk.error().result == code) return not_found();
  return std::unexpected(OpenFailure{disk.error()});
}

}  // namespace vdiskd::vdisk
