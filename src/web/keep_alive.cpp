/*
 * Decides from the version and the Connection headers whether a connection stays open, comparing
 * whole list items and not substrings.
 */
#include "web/keep_alive.h"

namespace vdiskd::web {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool has_connection_token(const Headers& headers, std::string_view token) {
  for (const Header& h : headers) {
    if (!iequals(h.name, "connection")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      if (iequals(trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool keeps_alive(unsigned version, const Headers& headers) {
  // From 11 up just "close" counts, below that just "keep-alive": a list naming both closes a 1.1
  // connection but keeps a 1.0 one.
  if (version >= 11) return !has_connection_token(headers, "close");
  return has_connection_token(headers, "keep-alive");
}

}  // namespace vdiskd::web
