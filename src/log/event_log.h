#pragma once
// The Windows Event Log as a log sink: the Application log, event source "vdiskd". A service has
// no console; this is where its log goes.

#ifdef _WIN32

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/sink.h"

namespace vdiskd::log {

inline constexpr wchar_t event_source[] = L"vdiskd";

// The event type a severity is filed under: EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or
// EVENTLOG_INFORMATION_TYPE (debug and trace lines are information too).
std::uint16_t event_type(Severity severity);

// Opens the event source "vdiskd" of the Application log; null when the Event Log cannot be
// opened. The source is registered by the install step (register_event_source), never here: a
// start of whichever vdiskd.exe must not point the source's message file at itself.
std::unique_ptr<LogSink> event_log_sink();

// The install step (vdiskd.exe --register-event-source, as an administrator): the source's
// registry key with this executable as its message file. Nothing, or why it failed.
std::optional<std::string> register_event_source();

// ReportEvent takes strings of at most 31,839 characters: a longer line is cut to that, its end
// marked.
inline constexpr std::size_t event_string_limit = 31839;
inline constexpr wchar_t event_cut_mark[] = L" [cut: longer than the Event Log takes]";
// The line as the event's one string: UTF-16, leading and trailing line feeds dropped, cut to the
// limit (never inside a surrogate pair).
std::wstring event_text(std::string_view line);

}  // namespace vdiskd::log

#endif
