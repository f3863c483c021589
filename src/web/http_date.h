#pragma once
// The current time as an HTTP-date in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".

#include <ctime>
#include <string>
#include <string_view>

namespace vdiskd::web {

std::string format_http_date(std::time_t when);
// Formatted once per second per thread: every answer carries it.
std::string_view http_date_now();

}  // namespace vdiskd::web
