#pragma once
// The Windows Event Log as a log sink: the Application log, event source "vdiskd". A service has
// no console; this is where its log goes.

#ifdef _WIN32

#include <cstdint>
#include <memory>

#include "log/sink.h"

namespace vdiskd::log {

inline constexpr wchar_t event_source[] = L"vdiskd";

// The event type a severity is filed under: EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or
// EVENTLOG_INFORMATION_TYPE (debug and trace lines are information too).
std::uint16_t event_type(Severity severity);

// Registers the event source with vdiskd.exe as its message file when it is missing or names
// another file (administrators and LocalSystem may; for anyone else this does nothing), then opens
// it. Null when the Event Log cannot be opened.
std::unique_ptr<LogSink> event_log_sink();

}  // namespace vdiskd::log

#endif
