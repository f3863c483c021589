// Opening a VHD: the footer, for sparse disks the dynamic header, and for a differencing disk
// its parent, found through the locators and checked against the parent unique id.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/portable/image.h"
#include "platform/portable/vhd/vhd_dynamic_header.h"
#include "platform/portable/vhd/vhd_footer.h"
#include "platform/portable/vhd/vhd_format.h"
#include "platform/portable/vhd/vhd_image.h"

namespace vdiskd::platform::portable {

namespace {

// A VHD ends with its footer; a dynamic VHD also starts with a copy of it.
bool probe_vhd(const Probe& probe) {
  return probe.tail.size() == 512 &&
         (vhd::cookie_is(probe.tail, vhd::footer_cookie) || vhd::cookie_is(probe.head.first(512), vhd::footer_cookie));
}

std::expected<std::unique_ptr<Image>, Error> open_vhd(File file, const std::filesystem::path& path,
                                                      ChainContext& chain, const Probe& probe) {
  using namespace vhd;
  auto footer = read_footer(probe);
  if (!footer) return std::unexpected(footer.error());

  if (footer->disk_type == disk_type_fixed) {
    // The guest's bytes run from offset 0 up to the footer.
    if (footer->current_size > file.size() - footer_size) return fail(Fault::fixed_file_too_small);
    return std::make_unique<VhdImage>(std::move(file), *footer, std::nullopt, nullptr, std::nullopt);
  }

  auto header = read_dynamic_header(file, *footer, probe.head);
  if (!header) return std::unexpected(header.error());
  if (footer->disk_type == disk_type_dynamic)
    return std::make_unique<VhdImage>(std::move(file), *footer, std::move(*header), nullptr, std::nullopt);

  auto paths = read_parent_paths(file, *header);
  if (!paths) return std::unexpected(paths.error());
  ParentLocation location;
  location.locator_paths = std::move(*paths);
  std::unique_ptr<Image> parent;
  if (!chain.options.info_only) {
    const Guid expected_id = header->parent_unique_id;
    auto opened = open_parent(
        path, location.locator_paths, [&](const Image& p) { return p.linkage_id() == expected_id; }, chain,
        location.resolved_path);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
    location.resolved = true;
  }
  return std::make_unique<VhdImage>(std::move(file), *footer, std::move(*header), std::move(parent),
                                    std::move(location));
}

}  // namespace

const ImageFormat vhd::format{true, probe_vhd, open_vhd};

}  // namespace vdiskd::platform::portable
