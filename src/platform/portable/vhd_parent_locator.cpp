/*
 * Collects the parent paths by going through the header's locators once per platform code, reading
 * the bytes of those that match and converting them to UTF-8. One matching locator out of bounds
 * or one failed read fails the whole call, while text that converts to nothing is skipped.
 */
#include "platform/portable/vhd_parent_locator.h"

#include <array>

#include "platform/portable/vhd_format.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::portable::vhd {

std::expected<std::vector<std::string>, std::uint32_t> read_parent_paths(const File& file,
                                                                         const DynamicHeader& header) {
  std::vector<std::string> paths;
  for (std::uint32_t code : std::array{platform_w2ru, platform_w2ku}) {
    for (const ParentLocatorEntry& entry : header.locators) {
      if (entry.platform_code != code || entry.data_length == 0) continue;
      // Checked before the buffer is allocated, so a damaged length cannot ask for gigabytes.
      if (entry.data_length > max_locator_bytes || !file.contains(entry.data_offset, entry.data_length))
        return fail(Fault::locator_out_of_file);
      std::vector<std::byte> data(entry.data_length);
      if (auto r = file.read_exact(entry.data_offset, data); !r) return std::unexpected(r.error());
      std::string path = utf8_from_utf16le(data);
      if (!path.empty()) paths.push_back(std::move(path));
    }
  }
  return paths;
}

}  // namespace vdiskd::platform::portable::vhd
