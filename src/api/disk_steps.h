#pragma once
// The one way a disk route runs: its path segment, its own parameters, the disk opened, its call
// made, a disk error mapped to its answer. The mapping of disk errors to HTTP lives here alone.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/service.h"
#include "vdisk/disk.h"
#include "web/body.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

// The decoded path segment the route calls `<name>`; nothing (after the parameter warning
// naming it and showing the raw segment) when it is not UTF-8 once decoded.
std::optional<std::string> path_segment(const web::Request& request, std::string_view name);

// The step a disk error comes from: some codes have an answer of their own at one step only.
enum class DiskStep { open, changes, other };

// What a disk route does with its open disk: the answer, or the disk error that ends it.
using DiskAnswer = std::expected<web::RouteOutcome, vdisk::DiskError>;

// What a route does differently, read from its request: how it opens the disk and what it asks.
struct DiskCall {
  using Run = std::function<DiskAnswer(vdisk::Disk& disk)>;
  DiskCall(Run run, vdisk::Access access = vdisk::Access::read_only, DiskStep step = DiskStep::other,
           std::string subject = {});

  Run run;
  vdisk::Access access;
  DiskStep step;        // the step the call's errors come from
  std::string subject;  // what the call's own answer names (the change id)
};

// The answer for a failed disk step: "Bad vdisk path: " and the path for a missing disk at open,
// "RCT ID not found: " and the id for an unknown id in a change query (`subject` is the path or
// the id); any other failure is unexpected, reported on standard error and answered with 500.
web::RouteOutcome disk_failure(std::string_view route, DiskStep step, const vdisk::DiskError& error,
                               std::string_view subject);

// A route's own part: from the decoded path and the request, the call it makes, or the outcome
// that ends the request before a disk is opened.
using DiskRoute = std::expected<DiskCall, web::RouteOutcome> (*)(const ServiceContext& service,
                                                                 const std::string& path,
                                                                 web::Request& request, web::Body& body);

// Runs the disk route named `route` (its route table name): the `path` segment, `plan`, the disk
// opened, the call made on it and the disk released before the answer leaves; a failed step is
// answered by the one disk-error mapping.
web::RouteOutcome run_disk_route(const ServiceContext& service, std::string_view route, DiskRoute plan,
                                 web::Request& request, web::Body& body);

}  // namespace vdiskd::api
