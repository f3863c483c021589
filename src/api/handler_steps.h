#pragma once
// The steps every disk route shares: the platform from the shared state, the decoded path
// segments, and the end of a request that failed in a way no endpoint has an answer for.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/virtdisk.h"
#include "vdisk/open_vdisk.h"
#include "vdisk/virtual_disk.h"
#include "web/request.h"
#include "web/route.h"

namespace vdiskd::api {

// The platform the disks are opened through; nothing when the state holds none.
platform::VirtDiskApi* platform_of(const web::Request& request);

// The decoded segment at `index` of the request path; nothing (after the parameter warning
// naming `name` and showing the raw segment) when it is not UTF-8 once decoded.
std::optional<std::string> path_segment(const web::Request& request, std::size_t index, std::string_view name);

// The first steps of every route: the authentication guard, then the decoded disk path. The
// outcome that ends the request when either refuses it.
std::expected<std::string, web::RouteOutcome> guarded_disk_path(const web::Request& request);

// The answer for a disk that could not be opened: the not-found text, or an unexpected failure.
web::RouteOutcome open_failed(std::string_view route, const vdisk::OpenFailure& failure);

// The disk at `path`, opened through the request's platform; or the outcome that ends the request.
std::expected<vdisk::VirtualDisk, web::RouteOutcome> open_disk(const web::Request& request, std::string_view route,
                                                              const std::string& path, bool read_only);

// Reports the failure of a route on standard error and ends the request with the 500 page.
web::RouteOutcome unexpected_failure(std::string_view route, std::string_view what);

}  // namespace vdiskd::api
