#pragma once
// The steps every disk route shares: the decoded path segments, opening the disk, and the one
// mapping of a disk error to its answer.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/service.h"
#include "vdisk/disk.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

// The decoded path segment the route calls `<name>`; nothing (after the parameter warning
// naming it and showing the raw segment) when it is not UTF-8 once decoded.
std::optional<std::string> path_segment(const web::Request& request, std::string_view name);

// The step a disk error comes from: some codes have an answer of their own at one step only.
enum class DiskStep { open, changes, other };

// The answer for a failed disk step: "Bad vdisk path: " and the path for a missing disk at open,
// "RCT ID not found: " and the id for an unknown id in a change query (`subject` is the path or
// the id); any other failure is unexpected, reported on standard error and answered with 500.
web::RouteOutcome disk_failure(std::string_view route, DiskStep step, const vdisk::DiskError& error,
                               std::string_view subject);

// The disk at `path`, opened through the service's backend; or the outcome that ends the request.
std::expected<std::unique_ptr<vdisk::Disk>, web::RouteOutcome> open_disk(const ServiceContext& service,
                                                                         std::string_view route,
                                                                         const std::string& path,
                                                                         vdisk::Access access);

// Reports the failure of a route on standard error and ends the request with the 500 page.
web::RouteOutcome unexpected_failure(std::string_view route, std::string_view what);

}  // namespace vdiskd::api
