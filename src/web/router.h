#pragma once
// Routes: a row of the route table and what its handler gives back, the table as mounted (each
// route's effective rank, grouping by method in rank order), matching of a request's path shape
// and format, and the answer kinds and warnings of handlers.

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/body.h"
#include "web/http.h"
#include "web/request.h"
#include "web/response.h"

namespace vdiskd::web {

struct Forward {};

// Success carries a Response, Failure an HttpStatus, Forward declines.
class RouteOutcome {
 public:
  static RouteOutcome success(Response r) { return RouteOutcome(std::move(r)); }
  static RouteOutcome failure(HttpStatus s) { return RouteOutcome(s); }
  static RouteOutcome forward() { return RouteOutcome(Forward{}); }

  bool is_success() const { return std::holds_alternative<Response>(value_); }
  bool is_failure() const { return std::holds_alternative<HttpStatus>(value_); }
  bool is_forward() const { return std::holds_alternative<Forward>(value_); }
  Response& response() { return std::get<Response>(value_); }
  HttpStatus status() const { return std::get<HttpStatus>(value_); }
  std::string_view text() const {  // for the log: "Success", "Failure", "Forward"
    return is_success() ? "Success" : is_failure() ? "Failure" : "Forward";
  }

 private:
  // One constructor per alternative, no template: a template taking anything would make every
  // type look convertible to an outcome, and std::expected<RouteOutcome, E> asks exactly that.
  explicit RouteOutcome(Response r) : value_(std::move(r)) {}
  explicit RouteOutcome(HttpStatus s) : value_(s) {}
  explicit RouteOutcome(Forward f) : value_(f) {}
  std::variant<Response, HttpStatus, Forward> value_;
};

using Handler = std::function<RouteOutcome(Request& request, Body& body)>;

// A check a route makes of a request before its handler runs; it reads no parameter and no body.
// A refusal ends the request with its status.
using Guard = std::function<std::expected<void, HttpStatus>(const Request& request)>;

struct RouteEntry {
  std::string_view name;
  Method method;
  std::string_view pattern;                // "/vdisk/<path>/rct?<enabled>"
  std::optional<std::string_view> format;  // a media type; absent means any
  Handler handler;
  std::optional<int> rank;                 // absent: the default rank computed from the pattern
  Guard guard = {};                        // none: the handler runs at once
};

// A JSON answer from its serialised text: 200 with Content-Type application/json; a
// serialisation error is logged ("JSON failed to serialize: ...") and fails with 500.
RouteOutcome json(std::expected<std::string, std::string> serialised);

// 404 with Content-Type "text/plain; charset=utf-8" and the text as body (a successful answer).
Response not_found(std::string text);

// "Failed to parse '<name>': <error>" (warning, indented); the caller then forwards.
void warn_unconvertible(std::string_view name, std::string_view error);
// "Missing required query parameter '<name>'." (warning, indented); the caller then forwards.
void warn_missing_query(std::string_view name);

struct MountedRoute {
  const RouteEntry* entry = nullptr;
  int rank = 0;  // the route's own rank, or the default rank of its pattern
  std::vector<std::string_view> segments;  // the pattern's path, split at "/"
  std::optional<MediaType> format;         // the declared format, parsed
};

// The request's segments under the route's dynamic segments, by name (the name without "<>").
Params bind_params(const MountedRoute& route, const Request& request);

// A request's candidates; a table holds a few routes per method, so they stay on the stack.
using Candidates = boost::container::small_vector<const MountedRoute*, 8>;

// The default rank of a pattern: -6 .. -1 by its static/dynamic path segments and query items.
int default_rank(std::string_view pattern);

// "GET /vdisk/<path>/info application/json (get_disk_info)", styled for the console.
std::string describe_route(const MountedRoute& route);

class Router {
 public:
  // Mounts the routes under "/" in table order.
  explicit Router(std::span<const RouteEntry> routes);

  // In table order, as mounted (for the mount listing).
  const std::vector<MountedRoute>& mounted() const { return mounted_; }

  // The candidates for a request, in the order they are tried (ascending rank).
  Candidates candidates(const Request& request) const;

 private:
  std::vector<MountedRoute> mounted_;
  // Per method, indexes into mounted_ in ascending rank (table order among equal ranks).
  std::array<std::vector<std::size_t>, 9> by_method_;
};

}  // namespace vdiskd::web
