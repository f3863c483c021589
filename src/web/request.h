#pragma once
// A request as the pipeline and the route handlers see it, after intake.

#include <boost/container/small_vector.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.h"

namespace vdiskd::web {

// The head exactly as the connection layer read it off the wire.
struct RequestHead {
  std::string method;  // as sent; intake checks it against the nine methods
  std::string target;  // as sent
  unsigned version = 11;  // 10 or 11
  Headers headers;     // arrival order
};

// A path's segments one at a time: split at "/", empty segments dropped, nothing decoded.
// Matching walks them without building a list for every request.
class PathSegments {
 public:
  explicit PathSegments(std::string_view path) : rest_(path) {}
  // The next segment; nothing once the path is used up.
  std::optional<std::string_view> next() {
    while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
    if (rest_.empty()) return std::nullopt;
    std::string_view segment = rest_.substr(0, rest_.find('/'));
    rest_.remove_prefix(segment.size());
    return segment;
  }

 private:
  std::string_view rest_;
};

// The dynamic segments bound for a route: routes name a few, so they stay inside the request.
using Params = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

struct Request {
  Method method = Method::Get;
  std::string target;  // as received: path and query, not decoded
  unsigned version = 11;
  Headers headers;     // arrival order; invalid UTF-8 in values replaced by U+FFFD
  // The dynamic segments of the route being tried, by name, as sent (not decoded).
  Params params;

  // The part of the target before "?", and the part after it (absent without "?").
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
  std::optional<std::string_view> query() const {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    return std::string_view(target).substr(q + 1);
  }
  const Header* header(std::string_view name) const { return find_header(headers, name); }
  // The segment the route's `<name>` matched; nothing when the route has no such segment.
  std::optional<std::string_view> param(std::string_view name) const {
    for (const auto& [key, value] : params)
      if (key == name) return value;
    return std::nullopt;
  }
};

}  // namespace vdiskd::web
