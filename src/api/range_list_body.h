#pragma once
// The body guard of the content POST: the body read up to the "json" limit and read as a range
// list, or the status the request is refused with.

#include <cstdint>
#include <expected>

#include "config/settings.h"
#include "vdisk/virtual_disk_change_range.h"
#include "web/body.h"
#include "web/http.h"

namespace vdiskd::api {

inline constexpr std::uint64_t default_json_limit = 1 << 20;

// 400 for a failed read, text that is not UTF-8 or malformed JSON; 422 for JSON that is no
// range list. JSON refusals are logged; read failures are not.
std::expected<vdisk::RangeList, web::HttpStatus> read_range_list_body(const config::Limits& limits,
                                                                      web::Body& body);

}  // namespace vdiskd::api
