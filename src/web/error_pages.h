#pragma once
// The built-in HTML error pages, one per supported status, and error_response.

#include "web/http.h"
#include "web/request.h"
#include "web/response.h"

namespace vdiskd::web {

// The product word: the Server header, the page footer and the launch lines.
inline constexpr std::string_view product_word = "vdiskd";

// Builds the page table; start-up calls it once before the service listens.
void register_error_pages();

// The page answer for a status (the 500 page, with status 500, for a status without a page).
// Logs "Responding with ... catcher." and, for the fallback, "No catcher found for ...".
Response error_response(HttpStatus status);

}  // namespace vdiskd::web
