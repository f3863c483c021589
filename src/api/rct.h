#pragma once
// get_rct_info and set_rct_info: the change-tracking state of a disk, read and switched.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vdisk/records.h"
#include "api/disk_steps.h"
#include "api/service.h"
#include "web/body.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

// {"enabled":B,"newer_changes":B,"most_recent_id":"..."}
std::string to_json(const vdisk::RctInfo& info);

// The value of `enabled` in a query: the last convertible item keyed exactly "enabled" counts,
// false when there is none; an item whose value holds a further "=" ends the walk. A value
// other than true/on/false/off is refused with that raw value.
struct EnabledRefused {
  std::string value;
};
std::variant<bool, EnabledRefused> enabled_parameter(std::optional<std::string_view> query);

std::expected<DiskCall, web::RouteOutcome> get_rct_info(const ServiceContext& service, const std::string& path,
                                                 web::Request& request, web::Body& body);
std::expected<DiskCall, web::RouteOutcome> set_rct_info(const ServiceContext& service, const std::string& path,
                                                 web::Request& request, web::Body& body);

}  // namespace vdiskd::api
