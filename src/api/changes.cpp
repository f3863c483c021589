/*
 * Turns the change-tracking id in the request path into a call that answers with the disk's
 * changed ranges as JSON; the id is decoded before a disk is opened, and the call runs later on
 * the open disk.
 */
#include "api/changes.h"

#include "api/range_lists.h"
#include "web/router.h"

namespace vdiskd::api {

namespace {

// Every change over the whole disk.
DiskAnswer answer_changes(vdisk::Disk& disk, const std::string& id) {
  auto size = disk.virtual_size();
  if (!size) return std::unexpected(size.error());
  auto ranges = disk.changes_since(id, 0, *size);
  if (!ranges) return std::unexpected(ranges.error());
  return web::json(write_range_list(*ranges));
}

}  // namespace

std::expected<DiskCall, web::RouteOutcome> query_disk_changes(const ServiceContext&, const std::string&,
                                                              web::Request& request, web::Body&) {
  auto rct_id = path_segment(request, "rct_id");
  if (!rct_id) return std::unexpected(web::RouteOutcome::forward());
  auto changes = [id = *rct_id](vdisk::Disk& disk) { return answer_changes(disk, id); };
  // The id is also the subject, so that an unknown one is answered with "RCT ID not found: " and
  // the id.
  return DiskCall{changes, vdisk::Access::read_only, DiskStep::changes, *rct_id};
}

}  // namespace vdiskd::api
