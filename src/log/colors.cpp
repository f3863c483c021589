#include "log/colors.h"

#include <atomic>
#include <string>
#include <utility>

#include "log/console.h"
#include "log/logger.h"

namespace vdiskd::log {

namespace {
// Off until a logger decides: nothing is printed before then, and text painted for anything
// else than the console (tests, pages) stays plain.
std::atomic<bool> colors{false};
}  // namespace

bool colors_on() { return colors.load(std::memory_order_relaxed); }
void set_colors(bool on) { colors.store(on, std::memory_order_relaxed); }

namespace {

struct StyleCode {
  Style style;
  std::string_view sgr;
};

// In the order the codes are joined into one sequence.
constexpr StyleCode style_codes[] = {
    {Style::bold, "1"},    {Style::red, "31"},     {Style::green, "32"}, {Style::yellow, "33"},
    {Style::blue, "34"},   {Style::magenta, "35"}, {Style::cyan, "36"},  {Style::white, "37"},
};

constexpr std::string_view reset = "\x1b[0m";

std::string sgr_sequence(Style style) {
  std::string codes;
  for (const auto& [s, sgr] : style_codes) {
    if ((static_cast<unsigned>(style) & static_cast<unsigned>(s)) == 0) continue;
    if (!codes.empty()) codes += ';';
    codes += sgr;
  }
  return codes.empty() ? std::string() : "\x1b[" + codes + "m";
}

}  // namespace

std::string paint(std::string_view text, Style style) {
  if (!colors_on() || style == Style::none) return std::string(text);
  return sgr_sequence(style) + std::string(text) + std::string(reset);
}

std::string paint_wrapped(std::string_view text, Style style) {
  if (!colors_on() || style == Style::none) return std::string(text);
  const std::string start = sgr_sequence(style);
  std::string out = start;
  // A styled part inside the text ends with a reset: take the outer style up again after it.
  for (std::size_t at = 0;;) {
    std::size_t found = text.find(reset, at);
    if (found == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, found + reset.size() - at);
    at = found + reset.size();
    if (at < text.size()) out += start;
  }
  return out + std::string(reset);
}

std::string emoji(std::string_view text_with_blanks) {
  return colors_on() ? std::string(text_with_blanks) : std::string();
}

}  // namespace vdiskd::log
