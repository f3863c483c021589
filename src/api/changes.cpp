#include "api/changes.h"

#include "api/handler_steps.h"
#include "api/range_list_writer.h"
#include "platform/error_codes.h"
#include "web/answers.h"

namespace vdiskd::api {

namespace {

constexpr std::string_view route_name = "query_disk_changes";

std::expected<vdisk::RangeList, vdisk::VirtualDiskError> query(vdisk::VirtualDisk disk, const std::string& id) {
  return disk.query_changes(id);
}

}  // namespace

web::RouteOutcome query_disk_changes(web::Request& request, web::Body&) {
  auto path = guarded_disk_path(request);
  if (!path) return std::move(path.error());
  auto rct_id = path_segment(request, 3, "rct_id");
  if (!rct_id) return web::RouteOutcome::forward();
  auto disk = open_disk(request, route_name, *path, true);
  if (!disk) return std::move(disk.error());
  auto ranges = query(std::move(*disk), *rct_id);
  if (!ranges) {
    if (ranges.error().result == platform::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION)
      return web::RouteOutcome::success(web::not_found("RCT ID not found: " + *rct_id));
    return unexpected_failure(route_name, vdisk::to_text(ranges.error()));
  }
  return web::json(write_range_list(*ranges));
}

}  // namespace vdiskd::api
