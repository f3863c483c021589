#pragma once
// How every endpoint opens its disk: a missing file or folder is an answer of its own, the
// not-found text; every other failure is the endpoint's unexpected failure.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/virtdisk.h"
#include "vdisk/virtual_disk.h"

namespace vdiskd::vdisk {

struct NotFoundText {
  std::string text;
};

using OpenFailure = std::variant<NotFoundText, VirtualDiskError>;

std::expected<VirtualDisk, OpenFailure> open_vdisk(platform::VirtDiskApi& api, std::string_view path,
                                                   bool read_only);

}  // namespace vdiskd::vdisk
