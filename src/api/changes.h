#pragma once
// query_disk_changes: the byte ranges of a disk changed since a change-tracking id.

#include "api/service.h"
#include "web/body.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

web::RouteOutcome query_disk_changes(const ServiceContext& service, web::Request& request, web::Body& body);

}  // namespace vdiskd::api
