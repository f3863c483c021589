#pragma once
// One row of the route table and what a route's handler gives back.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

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
  template <typename T>
  explicit RouteOutcome(T v) : value_(std::move(v)) {}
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

}  // namespace vdiskd::web
