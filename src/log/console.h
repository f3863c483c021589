#pragma once
// Standard output as the logger uses it: whole lines, each with one write.

#include <string_view>

namespace vdiskd::log {

// Line-buffers the stdio stream too, so anything else printed through stdio reaches a pipe
// as soon as its line is complete (whoever waits for the launch line reads it at once).
void make_stdout_line_buffered();

// Writes the text with one write(2) so that lines of concurrent threads never tear; only a
// short write (a full pipe) or a signal makes it go on with the rest.
void write_stdout(std::string_view text);

}  // namespace vdiskd::log
