#include "api/disk_info.h"

#include "api/disk_steps.h"
#include "api/json_text.h"
#include "web/router.h"

namespace vdiskd::api {

namespace {

constexpr std::string_view route_name = "get_disk_info";

// Both queries, size first; the disk is released when this returns.
std::expected<DiskInfo, vdisk::DiskError> query_info(std::unique_ptr<vdisk::Disk> disk) {
  auto size = disk->virtual_size();
  if (!size) return std::unexpected(size.error());
  auto parent = disk->parent_path();
  if (!parent) return std::unexpected(parent.error());
  return DiskInfo{*size, std::move(*parent)};
}

}  // namespace

std::string to_json(const DiskInfo& info) {
  std::string out;
  // One allocation: the fixed text and the longest number take under 64 bytes.
  out.reserve(64 + (info.parent_path ? info.parent_path->size() : 0));
  out += "{\"virtual_size\":";
  append_json_number(out, info.virtual_size);
  out += ",\"parent_path\":";
  if (info.parent_path)
    append_json_string(out, *info.parent_path);
  else
    out += "null";
  out += '}';
  return out;
}

web::RouteOutcome get_disk_info(const ServiceContext& service, web::Request& request, web::Body&) {
  auto path = path_segment(request, "path");
  if (!path) return web::RouteOutcome::forward();
  auto disk = open_disk(service, route_name, *path, vdisk::Access::read_only);
  if (!disk) return std::move(disk.error());
  auto info = query_info(std::move(*disk));
  if (!info) return disk_failure(route_name, DiskStep::other, info.error(), {});
  return web::json(to_json(*info));
}

}  // namespace vdiskd::api
