#pragma once
// query_disk_changes: the byte ranges of a disk changed since a change-tracking id.

#include "web/body.h"
#include "web/request.h"
#include "web/route.h"

namespace vdiskd::api {

web::RouteOutcome query_disk_changes(web::Request& request, web::Body& body);

}  // namespace vdiskd::api
