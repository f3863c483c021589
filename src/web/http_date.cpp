/*
 * Turns a time_t into the GMT date text that HTTP headers carry, and keeps the text of the current
 * second per thread. Day and month names come from the English tables here, so no locale plays a
 * part.
 */
#include "web/http_date.h"

#include <array>
#include <chrono>

namespace vdiskd::web {

namespace {
constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}
}  // namespace

std::string format_http_date(std::time_t when) {
  // The civil calendar of the standard library: no gmtime_r or gmtime_s, whose spelling differs
  // between hosts.
  using namespace std::chrono;
  const sys_seconds at = time_point_cast<seconds>(system_clock::from_time_t(when));
  // Rounds towards the past, so the clock part is not negative before 1970 either: -1 gives 31 Dec
  // 1969 and 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  std::string out;
  out.reserve(29);
  // c_encoding() counts from Sunday as 0, which fixes the table's order; months count from 1.
  out += day_names[weekday{day}.c_encoding()];
  out += ", ";
  two_digits(out, static_cast<int>(static_cast<unsigned>(date.day())));
  out += ' ';
  out += months[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  out += std::to_string(static_cast<int>(date.year()));
  out += ' ';
  two_digits(out, static_cast<int>(clock.hours().count()));
  out += ':';
  two_digits(out, static_cast<int>(clock.minutes().count()));
  out += ':';
  two_digits(out, static_cast<int>(clock.seconds().count()));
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
  // The view points into this thread's string and holds until a call in a later second rewrites
  // it.
  return cached;
}

}  // namespace vdiskd::web
