#pragma once
// Where log lines go besides standard output: the Windows Event Log of a service, a log file.
// Every line the logger prints, and the fatal-error report, reach every sink without colour.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace vdiskd::log {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One whole line without colour, its final line feed included; called from any thread.
  virtual void write(Severity severity, std::string_view line) = 0;
};

// Adds a sink for the rest of the process. Start-up only: serving threads read the list unlocked.
void add_sink(std::unique_ptr<LogSink> sink);
// Whether lines also go to standard output (on until switched off); a service has none.
void set_console(bool on);
bool console_on();

// The line, colour sequences taken out, to every sink.
void write_to_sinks(Severity severity, std::string_view line);

// The text without its ANSI SGR sequences ("\x1b[...m").
std::string without_colour(std::string_view text);

// Appends the lines to a file (the `log_file` setting), created when missing; the reason when
// it cannot be opened.
std::expected<std::unique_ptr<LogSink>, std::string> file_sink(const std::filesystem::path& path);

}  // namespace vdiskd::log
