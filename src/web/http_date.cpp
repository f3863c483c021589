#include "web/http_date.h"

#include <array>

namespace vdiskd::web {

namespace {
constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}
}  // namespace

std::string format_http_date(std::time_t when) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  std::string out;
  out.reserve(29);
  out += days[static_cast<std::size_t>(tm.tm_wday)];
  out += ", ";
  two_digits(out, tm.tm_mday);
  out += ' ';
  out += months[static_cast<std::size_t>(tm.tm_mon)];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  out += ' ';
  two_digits(out, tm.tm_hour);
  out += ':';
  two_digits(out, tm.tm_min);
  out += ':';
  two_digits(out, tm.tm_sec);
  out += " GMT";
  return out;
}

std::string_view http_date_now() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace vdiskd::web
