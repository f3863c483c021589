#pragma once
// The console logger: four levels, an atomic maximum read first by every call site, which
// messages a level lets through, colours only on a terminal, and the line formats of each
// severity.

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>


namespace vdiskd::log {

// The configured level: which messages reach the console.
enum class LogLevel { critical, normal, debug, off };

// From most to least severe; a message passes when its value is <= the current maximum.
enum class Severity : int { error = 1, warning = 2, info = 3, debug = 4, trace = 5 };
enum class Kind { plain, indented, launch, launch_indented };
enum class Origin { service, connection, tls };

// Styles combine: paint("x", Style::bold | Style::red).
enum class Style : unsigned {
  none = 0,
  bold = 1u << 0,
  red = 1u << 1,
  green = 1u << 2,
  yellow = 1u << 3,
  blue = 1u << 4,
  magenta = 1u << 5,
  cyan = 1u << 6,
  white = 1u << 7,
};
constexpr Style operator|(Style a, Style b) {
  return static_cast<Style>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

namespace detail {
// 0 lets nothing through; otherwise the numeric value of the least severe Severity shown.
extern std::atomic<int> current_max;
}  // namespace detail

inline bool enabled(Severity s) noexcept {
  return static_cast<int>(s) <= detail::current_max.load(std::memory_order_relaxed);
}

// The configuration's word on colours (config::color_switch() reads it): on lets a terminal
// have them, off keeps every line plain.
enum class ColorSwitch { on, off };

// Installs the logger for a level; false (and nothing installed) for "off". Colours are decided
// here, once: a terminal gets them while the switch is on.
bool init_logger(LogLevel level, ColorSwitch color_switch = ColorSwitch::on);
void raise_for_launch();
// A warning about how the process was started, from before the configuration is read: written once
// when the logger is set up (to the log sinks alone at "off", which prints nothing).
void add_start_notice(std::string text);
void restore_after_launch();

bool colors_on();
// The text wrapped in the style's SGR sequence and a reset, or the text itself with colours off.
std::string paint(std::string_view text, Style style);
// Like paint, but styled parts already inside the text return to the style after their reset.
std::string paint_wrapped(std::string_view text, Style style);
// A decoration that exists only on a terminal (the launch emoji): empty with colours off.
std::string emoji(std::string_view text_with_blanks);

// "src/web/pipeline.cpp" from the compiler's full path; the name as given when it has no src/.
std::string_view source_file_name(std::string_view full);

// The whole line, its final line feed included, styled as colors_on() says.
std::string format_line(Severity severity, Kind kind, LogLevel configured, std::string_view text,
                        const std::source_location& where);

// Formats and prints one message; call through VDISKD_LOG so suppressed messages cost one load.
void write(Severity severity, Kind kind, Origin origin, std::string_view text,
           std::source_location where = std::source_location::current());

}  // namespace vdiskd::log

// Evaluates `text` only when the severity passes the current maximum.
#define VDISKD_LOG(severity, kind, origin, text)                                     \
  do {                                                                              \
    if (::vdiskd::log::enabled(severity))                                           \
      ::vdiskd::log::write((severity), (kind), (origin), (text));                   \
  } while (0)
