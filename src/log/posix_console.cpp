#include <unistd.h>

#include "log/console.h"

namespace vdiskd::log {

void use_utf8_console() {}  // a terminal here shows UTF-8 as it is

// Any terminal here takes ANSI sequences.
bool stdout_takes_colors() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace vdiskd::log
