#pragma once
// Which messages a configured level lets through.

#include "config/settings.h"
#include "log/logger.h"

namespace vdiskd::log {

// The numeric value of the least severe Severity a level shows; 0 for "off".
int max_severity(config::LogLevel level);

bool is_launch(Kind kind);

// Everything but the current maximum, which the call site has tested already: the configured
// level's own maximum (launch lines pass regardless) and the connection and TLS layers, which
// speak only at "debug".
bool passes_filter(Severity severity, Kind kind, Origin origin, config::LogLevel configured);

}  // namespace vdiskd::log
