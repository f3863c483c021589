/*
 * Asks an open disk for its size and its parent's path and writes both as one compact JSON object;
 * the route takes nothing from the request itself.
 */
#include "api/disk_info.h"

#include "api/json_text.h"
#include "web/router.h"

namespace vdiskd::api {

namespace {

// Both queries, size first.
DiskAnswer answer_info(vdisk::Disk& disk) {
  auto size = disk.virtual_size();
  if (!size) return std::unexpected(size.error());
  auto parent = disk.parent_path();
  if (!parent) return std::unexpected(parent.error());
  return web::json(to_json(DiskInfo{*size, std::move(*parent)}));
}

}  // namespace

std::string to_json(const DiskInfo& info) {
  std::string out;
  // One allocation: the fixed text and the longest number take under 64 bytes.
  out.reserve(64 + (info.parent_path ? info.parent_path->size() : 0));
  out += "{\"virtual_size\":";
  append_json_number(out, info.virtual_size);
  out += ",\"parent_path\":";
  // An empty path is still written as a string, ""; null stands only for no parent.
  if (info.parent_path)
    append_json_string(out, *info.parent_path);
  else
    out += "null";
  out += '}';
  return out;
}

std::expected<DiskCall, web::RouteOutcome> get_disk_info(const ServiceContext&, const std::string&, web::Request&,
                                                         web::Body&) {
  // The default step, DiskStep::other, has no answer of its own, so a failure of either query ends
  // in 500.
  return DiskCall{answer_info};
}

}  // namespace vdiskd::api
