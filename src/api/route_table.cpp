#include "api/route_table.h"

#include "api/changes.h"
#include "api/content.h"
#include "api/disk_info.h"
#include "api/rct.h"

namespace vdiskd::api {

namespace {

using web::Method;
constexpr std::string_view json_format = "application/json";

// No route sets a rank: the router gives each the default rank of its pattern.
const web::RouteEntry routes[] = {
    {"get_disk_info", Method::Get, "/vdisk/<path>/info", json_format, get_disk_info, std::nullopt},
    {"get_rct_info", Method::Get, "/vdisk/<path>/rct", json_format, get_rct_info, std::nullopt},
    {"set_rct_info", Method::Put, "/vdisk/<path>/rct?<enabled>", std::nullopt, set_rct_info, std::nullopt},
    {"query_disk_changes", Method::Get, "/vdisk/<path>/rct/<rct_id>/changes", json_format, query_disk_changes,
     std::nullopt},
    {"get_disk_content", Method::Get, "/vdisk/<path>/content?<ranges>", std::nullopt, get_disk_content,
     std::nullopt},
    {"get_disk_content_post", Method::Post, "/vdisk/<path>/content", json_format, get_disk_content_post,
     std::nullopt},
};

}  // namespace

std::span<const web::RouteEntry> route_table() { return routes; }

}  // namespace vdiskd::api
