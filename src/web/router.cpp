#include "web/router.h"

#include <algorithm>

#include "log/logger.h"
#include "text/strings.h"
#include "web/response.h"
#include "web/http.h"

namespace vdiskd::web {

namespace {

// The non-empty parts between the separators.
std::vector<std::string_view> nonempty_parts(std::string_view text, char sep) {
  std::vector<std::string_view> parts = text::split(text, sep);
  std::erase_if(parts, [](std::string_view part) { return part.empty(); });
  return parts;
}

bool is_dynamic(std::string_view part) {
  return part.size() >= 2 && part.front() == '<' && part.back() == '>';
}

enum class QueryShape { some_static, dynamic_only, none };

struct RankRule {
  bool dynamic_path;
  QueryShape query;
  int rank;
};

// More specific patterns go first: static paths before dynamic ones, and within each, patterns
// that pin part of the query before those that only name it.
constexpr RankRule rank_rules[] = {
    {false, QueryShape::some_static, -6}, {false, QueryShape::dynamic_only, -5},
    {false, QueryShape::none, -4},        {true, QueryShape::some_static, -3},
    {true, QueryShape::dynamic_only, -2}, {true, QueryShape::none, -1},
};

std::string_view path_of(std::string_view pattern) { return pattern.substr(0, pattern.find('?')); }

std::vector<std::string_view> pattern_query_items(std::string_view pattern) {
  auto q = pattern.find('?');
  if (q == std::string_view::npos) return {};
  return nonempty_parts(pattern.substr(q + 1), '&');
}

// A request path split once for all the routes it is tried against; most paths have a few
// segments, which then stay on the stack.
using SegmentList = boost::container::small_vector<std::string_view, 8>;

void split_path(std::string_view path, SegmentList& out) {
  PathSegments segments(path);
  while (auto segment = segments.next()) out.push_back(*segment);
}

bool path_matches(const MountedRoute& route, const SegmentList& request) {
  if (route.segments.size() != request.size()) return false;
  for (std::size_t i = 0; i < request.size(); ++i)
    if (!is_dynamic(route.segments[i]) && route.segments[i] != request[i]) return false;
  return true;
}

// The request's format is worked out once, when the first route that names a format needs it.
class LazyFormat {
 public:
  explicit LazyFormat(const Request& request) : request_(&request) {}
  const std::optional<MediaType>& get() {
    if (!known_) {
      format_ = request_format(*request_);
      known_ = true;
    }
    return format_;
  }

 private:
  const Request* request_;
  bool known_ = false;
  std::optional<MediaType> format_;
};

bool format_matches(const MountedRoute& route, const Request& request, LazyFormat& request_format) {
  if (!route.entry->format) return true;
  if (!route.format) return false;  // a declared format that is no media type matches nothing
  const std::optional<MediaType>& request_type = request_format.get();
  if (!request_type) return false;
  if (carries_body(request.method) && !request_type->fully_specified()) return false;
  return agrees(*route.format, *request_type);
}

}  // namespace

Params bind_params(const MountedRoute& route, const Request& request) {
  Params params;
  PathSegments segments(request.path());
  for (std::string_view part : route.segments) {
    auto segment = segments.next();
    if (!segment) break;
    if (is_dynamic(part)) params.emplace_back(part.substr(1, part.size() - 2), *segment);
  }
  return params;
}

int default_rank(std::string_view pattern) {
  bool dynamic_path = false;
  for (auto segment : nonempty_parts(path_of(pattern), '/')) dynamic_path |= is_dynamic(segment);
  auto items = pattern_query_items(pattern);
  QueryShape query = items.empty() ? QueryShape::none : QueryShape::dynamic_only;
  for (auto item : items)
    if (!is_dynamic(item)) query = QueryShape::some_static;
  for (const RankRule& rule : rank_rules)
    if (rule.dynamic_path == dynamic_path && rule.query == query) return rule.rank;
  return -1;  // not reached: the rules cover every shape
}

std::string describe_route(const MountedRoute& route) {
  const RouteEntry& entry = *route.entry;
  std::string out = log::paint(to_string(entry.method), log::Style::green);
  out += ' ';
  out += log::paint(entry.pattern, log::Style::blue);
  // Appended piece by piece: "literal" + std::string trips a false -Wrestrict in GCC 12.
  if (route.rank > 1) {
    out += " [";
    out += log::paint(std::to_string(route.rank), log::Style::bold);
    out += ']';
  }
  if (entry.format) {
    out += ' ';
    out += log::paint(*entry.format, log::Style::yellow);
  }
  if (!entry.name.empty()) {
    out += ' ';
    out += log::paint("(", log::Style::cyan);
    out += log::paint(entry.name, log::Style::magenta);
    out += log::paint(")", log::Style::cyan);
  }
  return out;
}

Router::Router(std::span<const RouteEntry> routes) {
  mounted_.reserve(routes.size());
  for (const RouteEntry& entry : routes) {
    MountedRoute route;
    route.entry = &entry;
    route.rank = entry.rank.value_or(default_rank(entry.pattern));
    route.segments = nonempty_parts(path_of(entry.pattern), '/');
    if (entry.format) route.format = parse_media_type(*entry.format);
    mounted_.push_back(std::move(route));
  }
  for (std::size_t i = 0; i < mounted_.size(); ++i)
    by_method_[static_cast<std::size_t>(mounted_[i].entry->method)].push_back(i);
  for (auto& group : by_method_)
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return mounted_[a].rank < mounted_[b].rank; });
}

Candidates Router::candidates(const Request& request) const {
  Candidates out;
  const auto& group = by_method_[static_cast<std::size_t>(request.method)];
  if (group.empty()) return out;
  SegmentList segments;
  split_path(request.path(), segments);
  LazyFormat request_type(request);
  for (std::size_t index : group) {
    const MountedRoute& route = mounted_[index];
    if (path_matches(route, segments) && format_matches(route, request, request_type)) out.push_back(&route);
  }
  return out;
}

RouteOutcome json(std::expected<std::string, std::string> serialised) {
  if (!serialised) {
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "JSON failed to serialize: " + serialised.error());
    return RouteOutcome::failure(HttpStatus{500});
  }
  Response response;
  response.status = HttpStatus{200};
  response.headers.reserve(2);  // the pipeline adds Server
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = Response::sized(std::move(*serialised));
  return RouteOutcome::success(std::move(response));
}

Response not_found(std::string text) {
  Response response;
  response.status = HttpStatus{404};
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = Response::sized(std::move(text));
  return response;
}

void warn_unconvertible(std::string_view name, std::string_view error) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Failed to parse '" + std::string(name) + "': " + std::string(error));
}

void warn_missing_query(std::string_view name) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Missing required query parameter '" + std::string(name) + "'.");
}

}  // namespace vdiskd::web
