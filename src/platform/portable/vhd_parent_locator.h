#pragma once
// The parent paths a differencing VHD stores in its parent locators, as UTF-8 text in the order
// they are tried: every relative ("W2ru") path first, then every absolute ("W2ku") one.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/portable/file.h"
#include "platform/portable/vhd_dynamic_header.h"

namespace vdiskd::platform::portable::vhd {

// Longer than any Windows path (32767 UTF-16 units): a bigger locator is damage, not a path.
inline constexpr std::uint32_t max_locator_bytes = 64 * 1024;

std::expected<std::vector<std::string>, std::uint32_t> read_parent_paths(const File& file,
                                                                         const DynamicHeader& header);

}  // namespace vdiskd::platform::portable::vhd
