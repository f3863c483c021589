#pragma once
// query_disk_changes: the byte ranges of a disk changed since a change-tracking id.

#include <string>

#include "api/disk_steps.h"
#include "api/service.h"
#include "web/body.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

std::expected<DiskCall, web::RouteOutcome> query_disk_changes(const ServiceContext& service, const std::string& path,
                                                 web::Request& request, web::Body& body);

}  // namespace vdiskd::api
