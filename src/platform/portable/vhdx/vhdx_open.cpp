// open_vhdx: the order in which a VHDX file is taken in. Headers are read from the file
// itself; everything after them through the replayed log, if the log is not empty.

#include <memory>
#include <utility>

#include "platform/portable/image.h"
#include "platform/portable/vhdx/vhdx_format.h"
#include "platform/portable/vhdx/vhdx_image.h"
#include "platform/portable/vhdx/vhdx_log.h"
#include "platform/portable/vhdx/vhdx_region_table.h"

namespace vdiskd::platform::portable {

namespace {

bool probe_vhdx(const Probe& probe) { return probe.head.size() >= 8 && vhdx::signature_is(probe.head, 0, "vhdxfile", 8); }

std::expected<std::unique_ptr<Image>, Error> open_vhdx(File file, const std::filesystem::path& path,
                                                       ChainContext& chain, const Probe&) {
  auto header = vhdx::read_current_header(file);
  if (!header) return std::unexpected(header.error());
  vhdx::LogOverlay overlay;
  if (header->log_needs_replay()) {
    auto replayed = vhdx::replay_log(file, header->log);
    if (!replayed) return std::unexpected(replayed.error());
    overlay = std::move(*replayed);
  }
  // The image owns the file; the view, BAT and metadata all read through the image's own view.
  auto image = std::make_unique<vhdx::VhdxImage>(std::move(file), *header);
  image->view().set_overlay(std::move(overlay));
  auto regions = vhdx::read_regions(image->view());
  if (!regions) return std::unexpected(regions.error());
  auto meta = vhdx::read_metadata(image->view(), regions->metadata);
  if (!meta) return std::unexpected(meta.error());
  auto bat = vhdx::Bat::create(image->view(), regions->bat, *meta);
  if (!bat) return std::unexpected(bat.error());
  image->set_bat(std::move(*bat));
  const bool has_parent = meta->has_parent;
  vhdx::ParentLocator locator = meta->parent;
  image->set_metadata(std::move(*meta));
  if (!has_parent) return image;

  ParentLocation location;
  location.locator_paths = locator.paths;
  std::unique_ptr<Image> parent;
  if (!chain.options.info_only) {
    auto identity_ok = [&locator](const Image& candidate) {
      const Guid id = candidate.linkage_id();
      return id == locator.linkage || (locator.linkage2 && id == *locator.linkage2);
    };
    auto opened = open_parent(path, locator.paths, identity_ok, chain, location.resolved_path);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
    location.resolved = true;
  }
  image->set_parent(std::move(parent), std::move(location));
  return image;
}

}  // namespace

const ImageFormat vhdx::format{false, probe_vhdx, open_vhdx};

}  // namespace vdiskd::platform::portable
