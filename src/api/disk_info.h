#pragma once
// get_disk_info: the virtual size of a disk and, for a differencing disk, its parent's path.

#include <cstdint>
#include <optional>
#include <string>

#include "api/disk_steps.h"
#include "api/service.h"
#include "web/body.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

struct DiskInfo {
  std::uint64_t virtual_size = 0;
  std::optional<std::string> parent_path;  // nothing: the disk has no parent
};

// {"virtual_size":N,"parent_path":null} or with the path as a JSON string.
std::string to_json(const DiskInfo& info);

std::expected<DiskCall, web::RouteOutcome> get_disk_info(const ServiceContext& service, const std::string& path,
                                                 web::Request& request, web::Body& body);

}  // namespace vdiskd::api
