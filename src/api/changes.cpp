#include "api/changes.h"

#include "api/disk_steps.h"
#include "api/range_lists.h"
#include "web/router.h"

namespace vdiskd::api {

namespace {

constexpr std::string_view route_name = "query_disk_changes";

// Every change over the whole disk; the disk is released when this returns.
std::expected<vdisk::RangeList, vdisk::DiskError> query(std::unique_ptr<vdisk::Disk> disk, const std::string& id) {
  auto size = disk->virtual_size();
  if (!size) return std::unexpected(size.error());
  return disk->changes_since(id, 0, *size);
}

}  // namespace

web::RouteOutcome query_disk_changes(const ServiceContext& service, web::Request& request, web::Body&) {
  auto path = path_segment(request, "path");
  if (!path) return web::RouteOutcome::forward();
  auto rct_id = path_segment(request, "rct_id");
  if (!rct_id) return web::RouteOutcome::forward();
  auto disk = open_disk(service, route_name, *path, vdisk::Access::read_only);
  if (!disk) return std::move(disk.error());
  auto ranges = query(std::move(*disk), *rct_id);
  if (!ranges) return disk_failure(route_name, DiskStep::changes, ranges.error(), *rct_id);
  return web::json(write_range_list(*ranges));
}

}  // namespace vdiskd::api
