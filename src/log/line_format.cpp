#include "log/line_format.h"

#include <charconv>

#include "log/filter.h"

namespace vdiskd::log {

namespace {

bool is_detail(Kind kind) { return kind == Kind::indented || kind == Kind::launch_indented; }

std::string number_text(unsigned long value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string(buffer, end);
}

std::string labelled(std::string_view label, Style label_style, std::string_view text,
                     Style text_style) {
  // Bold keys and values inside the text must not end the line's own colour.
  return paint(label, label_style) + " " + paint_wrapped(text, text_style);
}

std::string body(Severity severity, std::string_view text, const std::source_location& where) {
  switch (severity) {
    case Severity::error:
      return labelled("Error:", Style::bold | Style::red, text, Style::red);
    case Severity::warning:
      return labelled("Warning:", Style::bold | Style::yellow, text, Style::yellow);
    case Severity::info:
      return paint_wrapped(text, Style::blue);
    case Severity::trace:
      return paint_wrapped(text, Style::magenta);
    case Severity::debug: {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on literal + temporary.
      std::string out(1, '\n');
      out += paint("-->", Style::bold | Style::blue);
      out += ' ';
      out += paint(source_file_name(where.file_name()), Style::blue);
      out += paint(":", Style::blue);
      out += paint(number_text(where.line()), Style::blue);
      out += '\n';
      out += text;
      return out;
    }
  }
  return std::string(text);
}

}  // namespace

std::string_view source_file_name(std::string_view full) {
  std::size_t at = full.rfind("/src/");
  return at == std::string_view::npos ? full : full.substr(at + 1);
}

std::string format_line(Severity severity, Kind kind, config::LogLevel configured,
                        std::string_view text, const std::source_location& where) {
  std::string line;
  // At "critical" only errors and warnings show, so a detail line has no line above it to
  // belong to; launch lines keep their shape.
  if (is_detail(kind) && (configured != config::LogLevel::critical || is_launch(kind)))
    line = "    " + paint("=>", Style::bold) + " ";
  line += body(severity, text, where);
  line += '\n';
  return line;
}

}  // namespace vdiskd::log
