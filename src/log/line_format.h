#pragma once
// The text of one console line: the detail prefix and the severity's format.

#include <source_location>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "log/logger.h"

namespace vdiskd::log {

// "src/web/pipeline.cpp" from the compiler's full path; the name as given when it has no src/.
std::string_view source_file_name(std::string_view full);

// The whole line, its final line feed included, styled as colors_on() says.
std::string format_line(Severity severity, Kind kind, config::LogLevel configured,
                        std::string_view text, const std::source_location& where);

}  // namespace vdiskd::log
